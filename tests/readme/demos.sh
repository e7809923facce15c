#!/usr/bin/env bash
# Runs the README's demo blocks as written, the way an operator follows them:
# the MQTT demo (scripts/run.sh) with its watcher, then the RabbitMQ and the
# Kafka demo beside it, each in a session of its own, and checks that every
# back end's messages arrive and that no instance collides with another.
# Each block is the ```sh fence after a `<!-- demo:NAME -->` line.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# As on a fresh machine: none of the test servers' variables reach the demo
# (run.sh would otherwise start its broker in the test servers' directory).
for v in $(compgen -e); do
  case "$v" in ROWCAST_*) unset "$v" ;; esac
done

out=$(mktemp -d /tmp/rowcast-readme.XXXXXX)
sessions=()

block() {
  awk -v marker="<!-- demo:$1 -->" '
    $0 == marker { found = 1; next }
    found && !open && /^```sh$/ { open = 1; next }
    open && /^```$/ { exit }
    open { print }' README.md
}

start() {
  local text
  text=$(block "$1")
  [ -n "$text" ] || { echo "demos: README has no block $1" >&2; exit 1; }
  setsid bash -c "$text" >"$out/$1.log" 2>&1 </dev/null &
  sessions+=($!)
}

# Ctrl+C for every session, as an operator ends a demo; then whatever is left.
stop_all() {
  local s
  for s in "${sessions[@]}"; do kill -INT -- "-$s" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    local alive=0
    for s in "${sessions[@]}"; do kill -0 -- "-$s" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for s in "${sessions[@]}"; do kill -KILL -- "-$s" 2>/dev/null || true; done
  bash -c "$(block rabbit-stop)" >/dev/null 2>&1 || true
}

fail() {
  echo "demos: $1" >&2
  local f
  for f in "$out"/*.log; do
    echo "--- $(basename "$f") (last lines)" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}

# Waits until `file` holds a line matching `pattern`, for at most `seconds`.
wait_for() {
  local file=$1 pattern=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.5
  done
  fail "no line matching '$pattern' in $(basename "$file") within ${seconds} s"
}

trap 'stop_all; rm -rf "$out"' EXIT

start run
# The operator watches once the service is up (the broker too, then).
wait_for "$out/run.log" 'MQTT 已连接' 600
start watch
wait_for "$out/watch.log" '^data/default/pumps/pump-1 {' 300
start rabbit
wait_for "$out/rabbit.log" '"id":"pump-1"' 180
start kafka
wait_for "$out/kafka.log" '^data/default/pumps/pump-1 {' 180
# The MQTT demo still publishes beside the other two.
lines=$(wc -l <"$out/watch.log")
wait_for "$out/watch.log" '^data/default/tanks/tank-1 {' 60
for f in run rabbit kafka; do
  if grep -q 'Address already in use' "$out/$f.log"; then fail "$f: a port is in use by another instance"; fi
done
echo "demos: mqtt, rabbit and kafka messages arrived ($lines lines on the MQTT watcher)"
