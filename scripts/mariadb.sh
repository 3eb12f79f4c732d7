#!/bin/sh
# Local MariaDB server for running and testing, started as a plain process
# (never as a system service) with its data in the project's var folder.
#
#   scripts/mariadb.sh start     initialise (first time), start, wait, create
#                                the accounts and the demo database
#   scripts/mariadb.sh stop      stop the server started from this folder
#   scripts/mariadb.sh status    exit 0 when the server answers
#   scripts/mariadb.sh reset     stop and remove the data folder
#   scripts/mariadb.sh demo      drop and re-create the demo database
#                                (db/demo36_update.sql is applied to an
#                                existing demo database at every start)
#   scripts/mariadb.sh client [args]   mariadb command-line client as the
#                                application account
#   scripts/mariadb.sh dump [args]     mariadb-dump as the application
#                                account (a backup: dump --single-transaction
#                                --routines velkorn_demo)
#   scripts/mariadb.sh env       print the connection settings (sh syntax)
#   scripts/mariadb.sh port      print the TCP port (chosen now when none is
#                                recorded yet)
#   scripts/mariadb.sh lease|release   start and stop for test runs (see
#                                scripts/lib-process.sh)
#
# Settings (environment, with defaults):
#   VK_VAR              <repo>/var; the server lives in $VK_VAR/mariadb
#   VK_DB_PORT          loopback TCP port (127.0.0.1 only); unset: a free
#                       port between 10000 and 19999, chosen at the first
#                       start and kept in $VK_VAR/mariadb/port
#   VK_DB_SOCKET        $VK_VAR/mariadb/mariadb.sock
#   VK_DB_USER          velkorn      application account (all privileges;
#   VK_DB_PASSWORD      velkorn       tests create their own databases)
#   VK_DB_SEARCH_USER   velkorn_search   search account (SeekDesk's): the
#   VK_DB_SEARCH_PASSWORD velkorn_search  rights of db/search_grants.sql
#   VK_DB_DEMO          velkorn_demo demo database (schema 36 + demo content)
#   VK_DB_FAST          0: durable (every commit flushed, doublewrite on);
#                       1: the test databases' fast mode, which may lose the
#                       last commits when the server or machine crashes
#
# A second start does not trip over leftovers: a server that still answers
# is reused, a stale pid file or socket is removed, an initialised data folder
# is kept.  A port taken by another program is reported as such.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VK_VAR=${VK_VAR:-"$ROOT/var"}
BASE="$VK_VAR/mariadb"
DATADIR="$BASE/data"
SSLDIR="$BASE/ssl"
PIDFILE="$BASE/mariadbd.pid"
LOGFILE="$BASE/error.log"
PORTFILE="$BASE/port"
SOCKET=${VK_DB_SOCKET:-"$BASE/mariadb.sock"}
DB_USER=${VK_DB_USER:-velkorn}
DB_PASSWORD=${VK_DB_PASSWORD:-velkorn}
SEARCH_USER=${VK_DB_SEARCH_USER:-velkorn_search}
SEARCH_PASSWORD=${VK_DB_SEARCH_PASSWORD:-velkorn_search}
DEMO_DB=${VK_DB_DEMO:-velkorn_demo}
FAST=${VK_DB_FAST:-0}
DBDIR="$ROOT/db"
# The administrator account of the data folder authenticates by the unix
# socket as the user who initialised it; no password is stored anywhere.
OSUSER=$(id -un)

# Queries rely on MariaDB's defaults: no ONLY_FULL_GROUP_BY (grouped reads
# with non-aggregated columns), backslash escapes in literals, backticks for
# identifiers and storable zero dates.
SQL_MODE="STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION"

. "$ROOT/scripts/lib-process.sh"
say() { echo "mariadb.sh: $*" >&2; }
die() { say "$*"; exit 1; }

admin() {
  mariadb --no-defaults --protocol=socket --socket="$SOCKET" --user="$OSUSER" \
    --batch --skip-column-names "$@"
}

answers() {
  [ -S "$SOCKET" ] || return 1
  mariadb-admin --no-defaults --protocol=socket --socket="$SOCKET" --user="$OSUSER" \
    --connect-timeout=2 ping >/dev/null 2>&1
}

server_pid() { pid_of "$PIDFILE" "--datadir=$DATADIR"; }

# The port of the running server, else the one a start would take.
current_port() {
  if answers; then
    admin -e "SELECT @@port"
  else
    service_port "$PORTFILE" VK_DB_PORT
  fi
}

# Length limit of unix socket paths (sun_path) on Linux.
check_socket_path() {
  if [ "${#SOCKET}" -gt 100 ]; then
    die "socket path too long (${#SOCKET} > 100): $SOCKET; set VK_DB_SOCKET or VK_VAR"
  fi
}

make_ssl() {
  [ -f "$SSLDIR/server-cert.pem" ] && [ -f "$SSLDIR/client-cert.pem" ] && return 0
  command -v openssl >/dev/null 2>&1 || { say "openssl missing; starting without TLS"; return 0; }
  mkdir -p "$SSLDIR"
  (
    cd "$SSLDIR"
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=velkorn test CA" \
      -keyout ca-key.pem -out ca-cert.pem >/dev/null 2>&1
    for who in server client; do
      openssl req -newkey rsa:2048 -nodes -subj "/CN=velkorn test $who" \
        -keyout "$who-key.pem" -out "$who-req.pem" >/dev/null 2>&1
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$who-ext.cnf"
      openssl x509 -req -in "$who-req.pem" -days 3650 -CA ca-cert.pem -CAkey ca-key.pem \
        -set_serial "$(date +%s%N | cut -c1-15)" -extfile "$who-ext.cnf" \
        -out "$who-cert.pem" >/dev/null 2>&1
      rm -f "$who-req.pem" "$who-ext.cnf"
    done
  ) || { say "certificate generation failed; starting without TLS"; rm -rf "$SSLDIR"; }
}

init_datadir() {
  [ -d "$DATADIR/mysql" ] && return 0
  say "initialising $DATADIR"
  rm -rf "$DATADIR"
  mkdir -p "$DATADIR" "$BASE/tmp"
  # Its own temporary folder: installs of other folders run at the same time.
  mariadb-install-db --no-defaults --datadir="$DATADIR" --tmpdir="$BASE/tmp" --user="$OSUSER" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$OSUSER" \
    --skip-test-db >"$BASE/install.log" 2>&1 \
    || { cat "$BASE/install.log" >&2; rm -rf "$DATADIR"; die "mariadb-install-db failed"; }
}

launch() {
  # innodb-autoinc-lock-mode 1: the rows of one multi-row insert get
  # consecutive keys, which the resubmission creation relies on.
  set -- --no-defaults --datadir="$DATADIR" --socket="$SOCKET" --port="$PORT" \
    --bind-address=127.0.0.1 --pid-file="$PIDFILE" --log-error="$LOGFILE" \
    --tmpdir="$BASE/tmp" --skip-name-resolve \
    --sql-mode="$SQL_MODE" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --max-allowed-packet=256M --max-connections=1000 \
    --lower-case-table-names=0 \
    --innodb-buffer-pool-size=256M --innodb-file-per-table=0 --skip-log-bin \
    --innodb-autoinc-lock-mode=1 \
    --skip-performance-schema
  if [ "$FAST" = 1 ]; then
    # Test databases only: a commit is not flushed to disk and pages are
    # written once, so a crash of the machine loses the last second.
    set -- "$@" --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0
  else
    # Every commit reaches the disk before it is confirmed.
    set -- "$@" --innodb-flush-log-at-trx-commit=1 --innodb-doublewrite=1
  fi
  if [ -f "$SSLDIR/server-cert.pem" ]; then
    set -- "$@" --ssl-ca="$SSLDIR/ca-cert.pem" --ssl-cert="$SSLDIR/server-cert.pem" \
      --ssl-key="$SSLDIR/server-key.pem"
  fi
  if [ "$(id -u)" = 0 ]; then
    set -- "$@" --user=root
  fi
  mkdir -p "$BASE/tmp"
  start_detached "$LOGFILE" 60 mariadbd mariadbd "$@"
}

sql_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/''/g")"; }

setup_accounts() {
  u=$(sql_quote "$DB_USER"); p=$(sql_quote "$DB_PASSWORD")
  su=$(sql_quote "$SEARCH_USER"); sp=$(sql_quote "$SEARCH_PASSWORD")
  admin <<EOF
CREATE USER IF NOT EXISTS $u@'localhost' IDENTIFIED BY $p;
CREATE USER IF NOT EXISTS $u@'127.0.0.1' IDENTIFIED BY $p;
ALTER USER $u@'localhost' IDENTIFIED BY $p;
ALTER USER $u@'127.0.0.1' IDENTIFIED BY $p;
GRANT ALL PRIVILEGES ON *.* TO $u@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO $u@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS $su@'localhost' IDENTIFIED BY $sp;
CREATE USER IF NOT EXISTS $su@'127.0.0.1' IDENTIFIED BY $sp;
ALTER USER $su@'localhost' IDENTIFIED BY $sp;
ALTER USER $su@'127.0.0.1' IDENTIFIED BY $sp;
-- No rights on the test databases (vkt_..., see tests/vkdb.py) as a whole,
-- which earlier versions gave: a test gives a database the account's rights
-- of db/search_grants.sql. (Granted first, so that there is one to revoke.)
GRANT SELECT ON \`vkt\\_%\`.* TO $su@'localhost';
GRANT SELECT ON \`vkt\\_%\`.* TO $su@'127.0.0.1';
REVOKE ALL PRIVILEGES ON \`vkt\\_%\`.* FROM $su@'localhost';
REVOKE ALL PRIVILEGES ON \`vkt\\_%\`.* FROM $su@'127.0.0.1';
EOF
}

# Runs SQL files into a database as the application account, so that the
# account is the definer of the search procedures.
load_sql() {
  db=$1; shift
  cat "$@" | mariadb --no-defaults --protocol=socket --socket="$SOCKET" \
    --user="$DB_USER" --password="$DB_PASSWORD" --database="$db" --batch
}

# The search account's rights on the demo database: those of
# db/search_grants.sql (what SeekDesk's watch needs), taking away what an
# earlier version gave.
grant_search() {
  { printf 'SET @vk_db = %s, @vk_account = %s;\n' "$(sql_quote "$DEMO_DB")" "$(sql_quote "$SEARCH_USER")"
    cat "$DBDIR/search_grants.sql"; } | admin
}

create_demo() {
  say "creating demo database $DEMO_DB"
  q=$(sql_quote "$DEMO_DB" | sed 's/^.//; s/.$//')
  admin -e "DROP DATABASE IF EXISTS \`$q\`; CREATE DATABASE \`$q\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
  load_sql "$DEMO_DB" "$DBDIR/schema36.sql" "$DBDIR/sp_search.sql" "$DBDIR/sp_search_watch.sql" \
    "$DBDIR/demo36.sql" "$DBDIR/demo36_update.sql"
  grant_search
}

# A demo database is made once and then kept with its data: later versions
# reach it through files that can run again (the search procedure, indexes,
# demo rows added later); only "scripts/mariadb.sh demo" makes it anew.
ensure_demo() {
  q=$(sql_quote "$DEMO_DB")
  have=$(admin -e "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = $q")
  if [ "$have" = 0 ]; then
    create_demo
  else
    load_sql "$DEMO_DB" "$DBDIR/sp_search.sql" "$DBDIR/sp_search_watch.sql" "$DBDIR/demo36_update.sql"
    grant_search
  fi
  load_sql "$DEMO_DB" "$DBDIR/indexes36.sql"
}

drop_test_databases() {
  admin -e "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'vkt\\_%'" |
    while read -r name; do
      admin -e "DROP DATABASE IF EXISTS \`$name\`"
    done
}

cmd_start() {
  check_socket_path
  mkdir -p "$BASE"
  if answers; then
    running=$(admin -e "SELECT @@port")
    if [ -n "${VK_DB_PORT:-}" ] && [ "$VK_DB_PORT" != "$running" ]; then
      die "the server of $BASE listens on port $running, not on VK_DB_PORT=$VK_DB_PORT; stop it first"
    fi
    echo "$running" >"$PORTFILE"
    say "server already answers on $SOCKET"
    if [ "$FAST" != 1 ] && [ "$(admin -e 'SELECT @@innodb_flush_log_at_trx_commit' 2>/dev/null)" != 1 ]; then
      say "warning: the running server was started in the fast test mode and may lose commits;"
      say "         stop it (scripts/mariadb.sh stop) and start again to make it durable"
    fi
  else
    if pid=$(server_pid); then
      # Our server is alive but does not answer (still starting or hung).
      i=0
      while ! answers && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
      if ! answers; then
        say "server $pid does not answer; stopping it"
        stop_process "$pid" 2 server
      fi
    fi
    if ! answers; then
      rm -f "$PIDFILE" "$SOCKET" "$SOCKET.lock"
      PORT=$(service_port "$PORTFILE" VK_DB_PORT)
      init_datadir
      make_ssl
      launch
      say "started on $SOCKET and 127.0.0.1:$PORT"
      drop_test_databases
    fi
  fi
  setup_accounts
  ensure_demo
}

cmd_stop() {
  if pid=$(server_pid); then
    stop_process "$pid" 30 server
    say "stopped"
  else
    say "not running"
  fi
  rm -f "$BASE/leased-start"
  rm -f "$PIDFILE" "$SOCKET" "$SOCKET.lock"
}

cmd_env() {
  PORT=$(current_port)
  cat <<EOF
VK_DB_SOCKET=$SOCKET
VK_DB_HOST=127.0.0.1
VK_DB_PORT=$PORT
VK_DB_USER=$DB_USER
VK_DB_PASSWORD=$DB_PASSWORD
VK_DB_SEARCH_USER=$SEARCH_USER
VK_DB_SEARCH_PASSWORD=$SEARCH_PASSWORD
VK_DB_DEMO=$DEMO_DB
VK_DB_SSL_DIR=$SSLDIR
EOF
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) answers ;;
  reset) cmd_stop; rm -rf "$BASE"; say "removed $BASE" ;;
  demo) answers || die "server not running"; create_demo ;;
  client)
    shift
    exec mariadb --no-defaults --protocol=socket --socket="$SOCKET" \
      --user="$DB_USER" --password="$DB_PASSWORD" "$@" ;;
  dump)
    shift
    exec mariadb-dump --no-defaults --protocol=socket --socket="$SOCKET" \
      --user="$DB_USER" --password="$DB_PASSWORD" "$@" ;;
  env) cmd_env ;;
  port) mkdir -p "$BASE"; current_port ;;
  lease) check_socket_path; with_lease_lock lease_add "${2:-$PPID}" ;;
  release) with_lease_lock lease_drop "${2:-$PPID}" ;;
  *) die "usage: $0 start|stop|status|reset|demo|client [args]|dump [args]|env|port|lease|release" ;;
esac
