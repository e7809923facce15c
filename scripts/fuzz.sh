#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer +
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs each for SECONDS
# (default 60), printing per target the inputs run, the corpus size and the
# crashes found.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target starts from its seed corpus fuzz/corpus/<target>/ (kept small,
# in git) plus what earlier runs found in build-fuzz/corpus/<target>/, where
# new inputs go. A crash leaves its input in build-fuzz/artifacts/<target>/
# and makes the script fail: add the input to the seed corpus as a
# regression case and mend the code. The fuzzer's own output is in
# build-fuzz/logs/<target>.log. The preview target needs root (it moves into
# a network namespace of its own, so that no preview reaches a database).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(settings instance_config json_reader number tag_convert dsn preview driver_start cursor_file
    disk_store)

bash scripts/build.sh fuzz "${targets[@]/%/_fuzz}" >/dev/null

root=$(pwd)
out=$root/build-fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
printf '%-16s %12s %8s %8s\n' target runs corpus crashes
for t in "${targets[@]}"; do
  corpus=$out/corpus/$t artifacts=$out/artifacts/$t log=$out/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$out/logs"
  # The service's own log lines go to standard output, which is closed
  # (close_fd_mask=1); libFuzzer reports on standard error.
  status=0
  "$out/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  # A target that fails on its first inputs prints no corpus figures.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$( (grep -o 'corp: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  # Slow inputs are written too (slow-unit-*), but are no crash.
  crashes=$(grep -cE '^artifact_prefix=.*Test unit written to .*/(crash|leak|timeout|oom)-' "$log" || true)
  printf '%-16s %12s %8s %8s\n' "$t" "${runs:-?}" "${size:-?}" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "fuzz: $t failed (status $status); see $log:" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz: property|.*runtime error|artifact_prefix=)' "$log" | head -5 >&2 || true
  fi
done
exit "$failed"
