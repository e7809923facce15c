#!/usr/bin/env bash
# Builds rowcast and runs it on the example settings of examples/etc/ until
# Ctrl+C. Extra arguments go to the service (e.g. --project p1).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/build.sh release

# A throwaway mosquitto on loopback receives what the service publishes; it
# is stopped when the service ends. Settings keys contain dots, so the
# environment overrides go through env(1).
eval "$(bash scripts/services.sh start)"
trap 'bash scripts/services.sh stop' EXIT
env "MQ.MQTT.HOST=${ROWCAST_TEST_MQTT%:*}" "MQ.MQTT.PORT=${ROWCAST_TEST_MQTT##*:}" \
  "MQ.MQTT.PASSWORD=$ROWCAST_TEST_MQTT_PASSWORD" \
  build/rowcast --config examples/etc --serviceId demo "$@"
