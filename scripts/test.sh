#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds with
# AddressSanitizer + UndefinedBehaviorSanitizer, builds the release binaries
# and benchmarks (so they stay compilable), starts the test servers on
# loopback, runs every test with ctest, runs the tests of tsan_tests again
# under ThreadSanitizer, checks that no secret of the run shows in clear in
# what the tests wrote, builds the service with clang (whose thread-safety
# analysis fails the build on a lock not held where the code says it must be),
# runs each fuzz target for a few seconds (so that they keep building and
# running), builds the Debian package and checks it (lintian, and the
# unpacked program's --version and --check) and stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/build.sh asan
bash scripts/build.sh release
bash scripts/build.sh tsan tsan_tests
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests' temporary files go to a directory of the run's own, which the
# secrets scan reads.
tests_tmp=$(mktemp -d /tmp/rowcast-tests.XXXXXX)
eval "$(bash scripts/services.sh start)"
trap 'bash scripts/services.sh stop; rm -rf "$tests_tmp"' EXIT
# Runs ctest in the build tree $1 with the other arguments. Integration tests
# time real servers on a small machine: a test that fails is run once more
# before it counts as failed, and one that needed that is named on a line
# "flaky: <test>" after the run, a fault to mend rather than to live with.
ctest_in() {
  local dir=$1 status=0
  shift
  (cd "$dir" && TMPDIR=$tests_tmp ctest "$@" 2>&1) | tee "$dir/ctest-output.log" || status=$?
  # A result line: "12/345 Test  #67: name .....   Passed", or without the
  # count when it is a run again.
  awk 'match($0, /Test +#[0-9]+: +[^ ]+/) {
         t = substr($0, RSTART, RLENGTH)
         sub(/^Test +#[0-9]+: +/, "", t)
         if ($0 ~ /Passed/) passed[t] = 1; else failed[t] = 1
       }
       END { for (t in failed) if (t in passed) print "flaky: " t }' "$dir/ctest-output.log" | sort
  return $status
}
ctest_in build-asan --output-on-failure -j2 --timeout 300 --repeat until-pass:2
# The fault tests' counts (what was offered against what arrived).
grep -h '^faults: ' build-asan/Testing/Temporary/LastTest.log || true
# ThreadSanitizer over the tests of tsan_tests (build-tsan builds nothing
# else; ctest lists every other GoogleTest binary as <binary>_NOT_BUILT, and
# the SDK-only driver is not built either). Each report goes
# to a file of its own, so that none is lost to a rerun or hidden in a child
# process: any report fails the run. tests/tsan.supp names the uninstrumented
# libraries whose own frames it cannot judge. The Kafka client tests, and the
# Kafka instances of the broker and outage contract tests, are left out: librdkafka starts
# its threads with C11 thrd_create, which this ThreadSanitizer does not
# intercept, so they crash in its allocator.
reports=$PWD/build-tsan/tsan-reports
suppressions=$PWD/tests/tsan.supp
rm -rf "$reports" && mkdir -p "$reports"
tsan_passed=true
(export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$suppressions:log_path=$reports/race}
  ctest_in build-tsan -E '_NOT_BUILT$|^SdkOnlyDriver\.|^ReadmeDemos$|^Kafka(Settings)?Test\.|(BrokerContract|StoreOutageContract)\..*/kafka( |$)' --output-on-failure -j2 --timeout 300 --repeat until-pass:2) || tsan_passed=false
if [ -n "$(ls -A "$reports")" ]; then
  cat "$reports"/* >&2
  echo "test: ThreadSanitizer reported the races above" >&2
  exit 1
fi
$tsan_passed
# What the tests wrote: ctest's logs and anything else in the build trees,
# their temporary files, the test servers' logs.
bash scripts/scan-secrets.sh build-asan build-tsan "$tests_tmp" \
  $(find "${ROWCAST_SERVICES_DIR:-/tmp/rowcast-services}" -name '*.log' 2>/dev/null)
# The clang build (build-fuzz) compiles what the fuzz targets link; the
# service links every library of src/, so each is checked by -Wthread-safety.
bash scripts/build.sh fuzz rowcast
bash scripts/fuzz.sh 3
bash scripts/package.sh check
