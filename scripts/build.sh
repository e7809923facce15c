#!/usr/bin/env bash
# Configures and builds rowcast with CMake + Ninja.
#   scripts/build.sh [release|debug|asan|tsan|fuzz] [ninja targets...]
# release (default) builds into build/ (the service is build/rowcast),
# the others into build-<kind>/. fuzz builds with clang and adds the
# libFuzzer targets (build-fuzz/fuzz/<name>_fuzz; see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build; type=Release ;;
  debug) dir=build-debug; type=Debug ;;
  asan) dir=build-asan; type=Asan ;;
  tsan) dir=build-tsan; type=Tsan ;;
  fuzz) dir=build-fuzz; type=Fuzz ;;
  *) echo "usage: $0 [release|debug|asan|tsan|fuzz] [targets...]" >&2; exit 2 ;;
esac

# ccache, when installed, keeps compiled objects across build trees and clones:
# paths are hashed relative to the checkout, so a fresh clone elsewhere reuses
# what an earlier one compiled.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi

if [ ! -f "$dir/build.ninja" ]; then
  extra=()
  command -v ccache >/dev/null 2>&1 && extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  [ "$kind" = fuzz ] && extra+=(-DROWCAST_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${extra[@]}" >/dev/null
fi
ninja -C "$dir" "$@"
