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

if [ ! -f "$dir/build.ninja" ]; then
  extra=()
  [ "$kind" = fuzz ] && extra=(-DROWCAST_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${extra[@]}" >/dev/null
fi
ninja -C "$dir" "$@"
