#!/usr/bin/env bash
# Builds rowcast and runs it on the example settings of examples/etc/ until
# Ctrl+C. Extra arguments go to the service (e.g. --project p1).
# tools/platform-sim stands in for the platform on port 9224: the service
# dials it, opens its seven streams, runs its health checks and gets
# examples/instance.json as its Start configuration, whose tables read the
# SQLite database /tmp/rowcast-demo.db made afresh from examples/demo.sql.
# What the stand-in sees goes to build/platform-sim.log.
#
# Only what the demo runs is installed, built and started: the service, the
# stand-in and one mosquitto broker (SQLite is a file). The test servers are
# the test command's (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
bash scripts/build.sh release rowcast platform-sim

# A throwaway mosquitto on loopback receives what the service publishes; it
# is stopped when the service ends. It keeps to a directory and a port of its
# own, so the test servers of scripts/services.sh are left alone. Settings
# keys contain dots, so the environment overrides go through env(1).
export ROWCAST_SERVICES_DIR=${ROWCAST_SERVICES_DIR:-/tmp/rowcast-demo-services}
export ROWCAST_MQTT_PORT=${ROWCAST_MQTT_PORT:-18831}
rm -f /tmp/rowcast-demo.db
sqlite3 /tmp/rowcast-demo.db <examples/demo.sql
eval "$(bash scripts/services.sh start mqtt)"
build/tools/platform-sim --port 9224 --start-config examples/instance.json \
  </dev/null >build/platform-sim.log 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; bash scripts/services.sh stop' EXIT
env "MQ.MQTT.HOST=${ROWCAST_TEST_MQTT%:*}" "MQ.MQTT.PORT=${ROWCAST_TEST_MQTT##*:}" \
  "MQ.MQTT.PASSWORD=$ROWCAST_TEST_MQTT_PASSWORD" \
  build/rowcast --config examples/etc --serviceId demo "$@"
