#!/usr/bin/env bash
# Builds rowcast and runs it on the example settings of examples/etc/ until
# Ctrl+C. Extra arguments go to the service (e.g. --project p1).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/build.sh release
exec build/rowcast --config examples/etc --serviceId demo "$@"
