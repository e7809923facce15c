#!/usr/bin/env bash
# Installs every Debian package that building, running and testing rowcast needs.
#   scripts/deps.sh        everything (the test command)
#   scripts/deps.sh run    what building and the demo need (scripts/run.sh):
#                          no database or AMQP servers, no browser
# Idempotent and quiet: nothing is downloaded when everything is already there.
# Server packages are installed without being started system-wide; the tests
# start their own instances on loopback (scripts/services.sh).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libmosquitto-dev librabbitmq-dev librdkafka-dev
  libmariadb-dev libpq-dev libsqlite3-dev sqlite3
  unixodbc-dev tdsodbc odbc-mdbtools odbc-postgresql libsqliteodbc
  libyaml-cpp-dev nlohmann-json3-dev libcpp-httplib-dev libfmt-dev
  libabsl-dev tzdata libre2-dev libgmp-dev libcli11-dev libboost-stacktrace-dev zlib1g-dev libisal-dev
  libgoogle-perftools-dev libsystemd-dev
  dpkg-dev
  googletest libgtest-dev libgmock-dev google-mock
  mosquitto
  # The clients the README's demos watch with.
  mosquitto-clients amqp-tools kcat
)
# Only the tests use these: the servers they talk to, their clients, the
# browser that renders the preview page, the unit checker, the package checker.
test_packages=(
  mariadb-server postgresql rabbitmq-server
  curl chromium-headless-shell locales systemd lintian
  iproute2
  prometheus
  # The fuzz targets (scripts/fuzz.sh): clang 16, the first whose C++ front end
  # builds libstdc++ 12's std::expected, its sanitizer runtimes and its libFuzzer.
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
)
case "${1:-}" in
  run) ;;
  "") packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

missing=()
# Node.js and npm (for web assets) come with the machine when it has its own build; take Debian's otherwise.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The Swagger UI that the preview service embeds: swagger-ui-dist at the
# version pinned in assets/swagger-ui/package-lock.json, installed next to it
# (git-ignored) and read by the build.
install_web_assets() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/assets/swagger-ui"
  local want have
  want=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/swagger-ui-dist"].version)' \
    "$dir/package-lock.json")
  have=$(node -e 'try{console.log(require(process.argv[1]).version)}catch(e){console.log("")}' \
    "$dir/node_modules/swagger-ui-dist/package.json")
  [ "$want" = "$have" ] && return 0
  echo "deps: installing swagger-ui-dist $want" >&2
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null)
}

# A locale whose decimal separator is a comma, for the tests that show number
# parsing does not depend on the process's locale.
install_comma_locale() {
  locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
}

# Only the tests need the locale.
finish() {
  install_web_assets
  [ "${1:-}" = run ] || install_comma_locale
}

if [ ${#missing[@]} -eq 0 ]; then
  finish "${1:-}"
  exit 0
fi

# Keep apt from starting the servers it installs (exit 101 = action forbidden).
policy=/usr/sbin/policy-rc.d
had_policy=0
[ -e "$policy" ] && had_policy=1
if [ $had_policy -eq 0 ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
finish "${1:-}"
