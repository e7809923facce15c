#!/usr/bin/env bash
# Starts and stops the servers that integration tests talk to, on fixed
# loopback ports with throwaway data directories.
#   scripts/services.sh start [SERVER...]   starts them (all, or only the
#                                           named ones: mqtt mariadb postgres
#                                           rabbitmq) and prints `export` lines
#   scripts/services.sh stop                stops them and removes their data
#   scripts/services.sh pids SERVER         prints the process ids of a
#                                           running mqtt or postgres server,
#                                           its children included
#   scripts/services.sh restart SERVER      starts a stopped (killed) mqtt or
#                                           postgres server again on its data
# All act on the state directory $ROWCAST_SERVICES_DIR (/tmp/rowcast-services
# by default); a start first stops what runs there.
# Tests find the servers only through the exported variables:
#   ROWCAST_TEST_MQTT   host:port of a mosquitto broker (user admin, password
#                       in ROWCAST_TEST_MQTT_PASSWORD)
#   ROWCAST_TEST_MYSQL  host:port:user:password:db of a MariaDB server
#   ROWCAST_TEST_PG     host:port:user:password:db of a PostgreSQL server
# The database password holds characters that break naive connection strings;
# split these values as host, port and user (the first three fields), the
# database (the last field) and the password (everything between).
#   ROWCAST_TEST_AMQP   amqp://admin:<password>@127.0.0.1:<port>/ of a RabbitMQ
#                       broker (password also in ROWCAST_TEST_AMQP_PASSWORD)
set -euo pipefail

state=${ROWCAST_SERVICES_DIR:-/tmp/rowcast-services}
mqtt_port=${ROWCAST_MQTT_PORT:-18830}
mqtt_password=${ROWCAST_TEST_MQTT_PASSWORD:-mqtt-s3cret-of-the-tests}
# true: the broker keeps its sessions and queued messages across a restart
# (written when it stops).
mqtt_persistence=${ROWCAST_MQTT_PERSISTENCE:-false}
mysql_port=${ROWCAST_MYSQL_PORT:-13306}
pg_port=${ROWCAST_PG_PORT:-15432}
db_user=rowcast
db_name=rowcast
db_password='p;@/:) "x'"'"'{}'
# RabbitMQ: AMQP port, Erlang distribution port and a port-mapper (epmd) of
# its own, so that two instances on one machine never meet.
amqp_port=${ROWCAST_AMQP_PORT:-15673}
amqp_dist_port=${ROWCAST_AMQP_DIST_PORT:-$((amqp_port + 10000))}
amqp_epmd_port=${ROWCAST_AMQP_EPMD_PORT:-$((amqp_port + 10001))}
amqp_password=${ROWCAST_TEST_AMQP_PASSWORD:-amqp-s3cret-of-the-tests}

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
persistence $mqtt_persistence
persistence_location $dir/
pid_file $dir/pid
max_queued_messages 1000000
log_dest file $dir/mosquitto.log
CONF
  run_mosquitto
}

run_mosquitto() {
  mosquitto -c "$state/mosquitto/mosquitto.conf" -d 2>/dev/null
  wait_port 127.0.0.1 "$mqtt_port" mosquitto
}

start_mariadb() {
  local dir=$state/mariadb
  mkdir -p "$dir"
  mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --socket="$dir/sock" \
    --pid-file="$dir/pid" --port="$mysql_port" --bind-address=127.0.0.1 --skip-name-resolve \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=8M --innodb-fast-shutdown=2 --performance-schema=OFF \
    --log-error="$dir/error.log" >/dev/null 2>&1 &
  wait_port 127.0.0.1 "$mysql_port" mariadb
  local quoted=${db_password//\'/\'\'}
  mariadb --no-defaults --socket="$dir/sock" -u root <<SQL
CREATE DATABASE $db_name;
CREATE USER '$db_user'@'127.0.0.1' IDENTIFIED BY '$quoted';
GRANT ALL ON *.* TO '$db_user'@'127.0.0.1';
SQL
}

# PostgreSQL refuses to run as root; then it runs as the postgres account.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_postgres() {
  local dir=$state/postgres bin=/usr/lib/postgresql/15/bin
  mkdir -p "$dir"
  printf '%s\n' "$db_password" >"$dir/pwfile"
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
  as_pg "$bin/initdb" -D "$dir/data" -U "$db_user" --pwfile="$dir/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
  run_postgres
  as_pg "$bin/createdb" -h "$dir" -p "$pg_port" -U "$db_user" "$db_name"
}

run_postgres() {
  local dir=$state/postgres
  as_pg /usr/lib/postgresql/15/bin/pg_ctl -D "$dir/data" -l "$dir/server.log" -w -o \
    "-p $pg_port -c listen_addresses=127.0.0.1 -k $dir -c fsync=off -c shared_buffers=16MB" \
    start >/dev/null
}

# The process ids of a server and of all its descendants, one a line.
pids() {
  local main
  case $1 in
    mqtt) main=$(cat "$state/mosquitto/pid") ;;
    postgres) main=$(head -n 1 "$state/postgres/data/postmaster.pid") ;;
    *) echo "services: pids knows mqtt and postgres" >&2; exit 2 ;;
  esac
  local todo=("$main") pid
  while [ ${#todo[@]} -gt 0 ]; do
    pid=${todo[0]}
    todo=("${todo[@]:1}")
    echo "$pid"
    todo+=($(pgrep -P "$pid" || true))
  done
}

# Starts a server that was killed (or stopped) again on its data; the
# processes of the old one must have gone.
restart() {
  case $1 in
    mqtt) run_mosquitto >&2 ;;
    postgres) run_postgres >&2 ;;
    *) echo "services: restart knows mqtt and postgres" >&2; exit 2 ;;
  esac
}

stop_databases() {
  if [ -f "$state/postgres/data/postmaster.pid" ]; then
    as_pg /usr/lib/postgresql/15/bin/pg_ctl -D "$state/postgres/data" -m immediate -w stop \
      >/dev/null 2>&1 || true
  fi
  if [ -f "$state/mariadb/pid" ]; then
    local pid
    pid=$(cat "$state/mariadb/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
}

# A throwaway RabbitMQ: data, logs, cookie (in its own HOME) and
# configuration under $state/rabbitmq, user admin, no plugins.
start_rabbitmq() {
  local dir=$state/rabbitmq
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  chmod 0700 "$dir" "$dir/home"
  head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/home/.erlang.cookie"
  chmod 0400 "$dir/home/.erlang.cookie"
  echo '[].' >"$dir/enabled_plugins"
  cat >"$dir/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$amqp_port
loopback_users = none
default_user = admin
default_pass = $amqp_password
default_vhost = /
log.file.level = warning
CONF
  chmod 0600 "$dir/rabbitmq.conf"
  (
    export HOME=$dir/home ERL_EPMD_PORT=$amqp_epmd_port
    epmd -port "$amqp_epmd_port" -address 127.0.0.1 -daemon
    export RABBITMQ_NODENAME=rowcast$amqp_port@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    export RABBITMQ_NODE_PORT=$amqp_port RABBITMQ_DIST_PORT=$amqp_dist_port
    export RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins
    export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log RABBITMQ_PID_FILE=$dir/pid
    export RABBITMQ_ADVANCED_CONFIG_FILE=$dir/advanced.config RABBITMQ_CONF_ENV_FILE=$dir/rabbitmq-env.conf
    export RABBITMQ_SERVER_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    setsid /usr/lib/rabbitmq/bin/rabbitmq-server >"$dir/log/startup.log" 2>&1 </dev/null &
  )
  # The broker takes seconds to boot.
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$amqp_port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "services: rabbitmq did not start on 127.0.0.1:$amqp_port (see $dir/log)" >&2
  return 1
}

stop_rabbitmq() {
  local dir=$state/rabbitmq
  [ -d "$dir" ] || return 0
  local pid=""
  [ -s "$dir/pid" ] && pid=$(cat "$dir/pid")
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  epmd -port "$amqp_epmd_port" -kill >/dev/null 2>&1 || true
}

stop_all() {
  stop_databases
  local pattern="mosquitto -c $state/mosquitto/mosquitto.conf"
  pkill -f "$pattern" 2>/dev/null || true
  # Wait until it has really gone, so a new broker never races the old one for the port.
  for _ in $(seq 1 100); do
    pgrep -f "$pattern" >/dev/null || break
    sleep 0.1
  done
  stop_rabbitmq
  rm -rf "$state"
}

all_servers=(mqtt mariadb rabbitmq postgres)

# Starts the named servers, the slow ones side by side, then prints the
# variables of each.
start() {
  local servers=("$@") name jobs=()
  [ ${#servers[@]} -gt 0 ] || servers=("${all_servers[@]}")
  for name in "${servers[@]}"; do
    case " ${all_servers[*]} " in *" $name "*) ;; *) echo "services: unknown server $name" >&2; exit 2 ;; esac
  done
  stop_all
  mkdir -p "$state"
  for name in "${servers[@]}"; do
    case $name in
      mqtt) start_mosquitto >&2 ;;
      mariadb) start_mariadb >&2 & jobs+=($!) ;;
      rabbitmq) start_rabbitmq >&2 & jobs+=($!) ;;
      postgres) start_postgres >&2 ;;
    esac
  done
  for job in "${jobs[@]}"; do wait "$job"; done
  for name in "${servers[@]}"; do
    case $name in
      mqtt)
        echo "export ROWCAST_TEST_MQTT=127.0.0.1:$mqtt_port"
        echo "export ROWCAST_TEST_MQTT_PASSWORD=$mqtt_password"
        ;;
      mariadb) printf 'export ROWCAST_TEST_MYSQL=%q\n' "127.0.0.1:$mysql_port:$db_user:$db_password:$db_name" ;;
      postgres) printf 'export ROWCAST_TEST_PG=%q\n' "127.0.0.1:$pg_port:$db_user:$db_password:$db_name" ;;
      rabbitmq)
        echo "export ROWCAST_TEST_AMQP=amqp://admin:$amqp_password@127.0.0.1:$amqp_port/"
        echo "export ROWCAST_TEST_AMQP_PASSWORD=$amqp_password"
        ;;
    esac
  done
}

case "${1:-}" in
  start) shift; start "$@" ;;
  stop) stop_all ;;
  pids) pids "${2:-}" ;;
  restart) restart "${2:-}" ;;
  *) echo "usage: $0 start [mqtt|mariadb|postgres|rabbitmq]...|stop|pids SERVER|restart SERVER" >&2; exit 2 ;;
esac
