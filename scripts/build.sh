#!/usr/bin/env bash
# Configures and builds rowcast with CMake + Ninja.
#   scripts/build.sh [release|debug|asan|tsan] [ninja targets...]
# release (default) builds into build/ (the service is build/rowcast),
# the others into build-<kind>/.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build; type=Release ;;
  debug) dir=build-debug; type=Debug ;;
  asan) dir=build-asan; type=Asan ;;
  tsan) dir=build-tsan; type=Tsan ;;
  *) echo "usage: $0 [release|debug|asan|tsan] [targets...]" >&2; exit 2 ;;
esac

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
fi
ninja -C "$dir" "$@"
