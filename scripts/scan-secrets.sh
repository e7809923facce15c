#!/usr/bin/env bash
# Fails when a secret of the test run shows in clear in what the run wrote.
#   scripts/scan-secrets.sh PATH...
# Searches every text file under the PATHs (files or directories) for the
# passwords of the test servers (the ROWCAST_TEST_* variables of
# scripts/services.sh) and the preview keys the tests use; prints each file
# that holds one, with the name of the secret (never the secret), and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

names=() secrets=()
add() {  # name value
  [ -n "$2" ] || return 0
  names+=("$1")
  secrets+=("$2")
}
add ROWCAST_TEST_MQTT_PASSWORD "${ROWCAST_TEST_MQTT_PASSWORD:-}"
add ROWCAST_TEST_AMQP_PASSWORD "${ROWCAST_TEST_AMQP_PASSWORD:-}"
# host:port:user:password:db; the password may itself hold ":".
for var in ROWCAST_TEST_MYSQL ROWCAST_TEST_PG; do
  value=${!var:-}
  [ -n "$value" ] || continue
  password=${value#*:*:*:}
  add "the password of $var" "${password%:*}"
done
if [ ${#secrets[@]} -eq 0 ]; then
  echo "scan-secrets: no ROWCAST_TEST_* passwords in the environment (source the output of scripts/services.sh start)" >&2
  exit 2
fi
# The keys the tests give the preview service. Each must still be in the
# tests, so that a changed key cannot quietly drop out of the scan.
for key in "k3y-'preview-test" "k3y-of-the-preview" "k3y-from-env"; do
  if ! grep -rqF -- "$key" tests; then
    echo "scan-secrets: the preview key \"$key\" is no longer in tests/: update this list" >&2
    exit 2
  fi
  add "the preview key of the tests" "$key"
done

found=0
for i in "${!secrets[@]}"; do
  while IFS= read -r file; do
    echo "scan-secrets: $file holds ${names[$i]} in clear" >&2
    found=1
  done < <(grep -rlIF -- "${secrets[$i]}" "$@" 2>/dev/null || true)
done
[ "$found" -eq 0 ] && echo "scan-secrets: no secret in $* (${#secrets[@]} secrets)"
exit "$found"
