#!/usr/bin/env bash
# Starts and stops the servers that integration tests talk to, on fixed
# loopback ports with throwaway data directories.
#   scripts/services.sh start   starts them and prints `export` lines
#   scripts/services.sh stop    stops them and removes their data
# Tests find the servers only through the exported variables:
#   ROWCAST_TEST_MQTT   host:port of a mosquitto broker (user admin, password
#                       in ROWCAST_TEST_MQTT_PASSWORD)
set -euo pipefail

state=${ROWCAST_SERVICES_DIR:-/tmp/rowcast-services}
mqtt_port=${ROWCAST_MQTT_PORT:-18830}
mqtt_password=${ROWCAST_TEST_MQTT_PASSWORD:-rowcast-test}

wait_port() {  # host port name
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "services: $3 did not start on $1:$2" >&2
  return 1
}

start_mosquitto() {
  local dir=$state/mosquitto
  mkdir -p "$dir"
  : >"$dir/passwd"
  mosquitto_passwd -b "$dir/passwd" admin "$mqtt_password" 2>/dev/null
  chmod 0700 "$dir"
  chmod 0600 "$dir/passwd"
  cat >"$dir/mosquitto.conf" <<CONF
user $(id -un)
listener $mqtt_port 127.0.0.1
allow_anonymous false
password_file $dir/passwd
persistence false
max_queued_messages 1000000
log_dest file $dir/mosquitto.log
CONF
  mosquitto -c "$dir/mosquitto.conf" -d 2>/dev/null
  wait_port 127.0.0.1 "$mqtt_port" mosquitto
}

stop_all() {
  local pattern="mosquitto -c $state/mosquitto/mosquitto.conf"
  pkill -f "$pattern" 2>/dev/null || true
  # Wait until it has really gone, so a new broker never races the old one for the port.
  for _ in $(seq 1 100); do
    pgrep -f "$pattern" >/dev/null || break
    sleep 0.1
  done
  rm -rf "$state"
}

case "${1:-}" in
  start)
    stop_all
    mkdir -p "$state"
    start_mosquitto >&2
    echo "export ROWCAST_TEST_MQTT=127.0.0.1:$mqtt_port"
    echo "export ROWCAST_TEST_MQTT_PASSWORD=$mqtt_password"
    ;;
  stop) stop_all ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
