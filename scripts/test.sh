#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds with
# AddressSanitizer + UndefinedBehaviorSanitizer, builds the release binaries
# and benchmarks (so they stay compilable), starts the test servers on
# loopback, runs every test with ctest, checks that no secret of the run
# shows in clear in what the tests wrote, runs each fuzz target for a few
# seconds (so that they keep building and running) and stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/build.sh asan
bash scripts/build.sh release
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests' temporary files go to a directory of the run's own, which the
# secrets scan reads.
tests_tmp=$(mktemp -d /tmp/rowcast-tests.XXXXXX)
eval "$(bash scripts/services.sh start)"
trap 'bash scripts/services.sh stop; rm -rf "$tests_tmp"' EXIT
# Integration tests time real servers on a small machine: a test that fails
# is run once more before it counts as failed.
(cd build-asan && TMPDIR=$tests_tmp ctest --output-on-failure -j2 --timeout 300 --repeat until-pass:2)
# What the tests wrote: ctest's logs and anything else in the build tree,
# their temporary files, the test servers' logs.
bash scripts/scan-secrets.sh build-asan "$tests_tmp" \
  $(find "${ROWCAST_SERVICES_DIR:-/tmp/rowcast-services}" -name '*.log' 2>/dev/null)
bash scripts/fuzz.sh 3
