#!/bin/sh
# Starts the archive server on 127.0.0.1:50001 in the foreground, with its
# log on the console.  As root on a fresh Debian 12 machine it installs what
# is needed first.  Everything it creates lies below var/ (VK_VAR) and is
# reused by a second run:
#   - a MariaDB instance (scripts/mariadb.sh, var/mariadb) with the demo
#     database (schema 36, one archive, one administrator "admin"); it is
#     never the one of the tests (those live below the build folder);
#   - the installation folder var/server (env velkorn-archiv) with the
#     page-count program pagetally.exe, the stock image empty.tif, the
#     folders temp, preview, store (the document storage: store/rs and
#     store/nrs, set up with its marker file store/.velkorn-storage) and expired (the expiry packages), the profile file demo.con (made anew at every start from the settings:
#     database port, accounts and the database's TLS files), the log folder,
#     the spool queue and the client spool folder spool (uploads handed
#     to the archiving programs, and the command files of check-in, moves
#     and ended resubmissions: uncclientspooler), the database scripts that clients fetch
#     packed (create_sys_36.sql, SearchEngine_36.sql: the search and the
#     desktop watch procedures, copied from db/ at every start) and the folder client whose files clients fetch as
#     updates (update_dirs of the profile; put Updater.exe, scripts.ini
#     and the client's files there or beside demo.con, and the packages
#     OfflineDB.zip and kvqDocLauncher.zip into var/server);
#   - a self-signed certificate var/server/certs/kvqServer36.{crt,key};
#   - whenever the demo database holds no password for "admin" (its first
#     start, or after the password was cleared): a random password, printed
#     once, stored only as the server's salted hash.
# Settings: VK_BUILD (build folder, default build), VK_SERVER_PORT (50001),
# VK_SERVER_HOST (127.0.0.1), VK_WORKERS (4, in each server process),
# VK_PROCESSES (server processes sharing the port: the machine's cores, at
# most 16), VK_LOG_LEVEL (INFO), VK_VAR,
# VK_SKIP_BUILD (1: no package install and no build, the build folder is used
# as it is), VK_SERVER_OPTIONS (more options of the launcher, split at blanks,
# such as "--set max_clients=800 --set user_timeout=600");
# the mail server of the demo profile: VK_SMTP_SERVER (localhost),
# VK_SMTP_PORT (25), VK_SMTP_SENDER ("Velkorn Archiv <archiv@localhost>").
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. "$ROOT/scripts/lib-process.sh"
say() { echo "run-server.sh: $*" >&2; }
die() { say "$*"; exit 1; }

HOST=${VK_SERVER_HOST:-127.0.0.1}
PORT=${VK_SERVER_PORT:-50001}
SRV="${VK_VAR:-$ROOT/var}/server"
# One server per installation: a second one would share the spool, the log
# and the lifecycle work and rewrite the profile.  The running server holds
# a lock on run-server.lock (taken below, kept through exec) and its pid and
# address stand in run-server.pid.
LOCK="$SRV/run-server.lock"
if [ -f "$LOCK" ] && ! flock -n "$LOCK" true; then
  die "the installation $SRV is in use by the running server $(cat "$SRV/run-server.pid" 2>/dev/null || echo '(pid unknown)'); stop it first (Ctrl-C where it runs)"
fi
# The launcher of an archive server that holds PORT (its server processes
# share the launcher's socket, and any of them may be named as the holder).
port_launcher() {
  for _p in $(ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    [ "$(cat "/proc/$_p/comm" 2>/dev/null)" = velkorn-server ] || continue
    _pp=$(sed 's/.*) //' "/proc/$_p/stat" 2>/dev/null | cut -d' ' -f2)
    if [ -n "$_pp" ] && [ "$(cat "/proc/$_pp/comm" 2>/dev/null)" = velkorn-server ]; then
      echo "$_pp"
    else
      echo "$_p"
    fi
    return 0
  done
  return 1
}
if listening_on "$PORT"; then
  if LAUNCHER=$(port_launcher "$PORT"); then
    if [ "$(sed -n 's/^pid \([0-9]*\) .*/\1/p' "$SRV/run-server.pid" 2>/dev/null)" = "$LAUNCHER" ]; then
      die "port $PORT is in use by this installation's server: launcher pid $LAUNCHER (pid file $SRV/run-server.pid); stop it first (Ctrl-C where it runs, or kill $LAUNCHER)"
    fi
    die "port $PORT is in use by the archive server velkorn-server (launcher pid $LAUNCHER); set VK_SERVER_PORT to a free port"
  fi
  die "port $PORT is in use by $(port_user "$PORT"); set VK_SERVER_PORT to a free port"
fi

# VK_SKIP_BUILD=1: the build folder is already built (the tests start the
# run command on their own build this way).
if [ "${VK_SKIP_BUILD:-0}" != 1 ]; then
  scripts/build.sh
fi
BUILD=${VK_BUILD:-"$ROOT/build"}
SERVER="$BUILD/bin/velkorn-server"

scripts/mariadb.sh start
eval "$(scripts/mariadb.sh env)"

mkdir -p "$SRV/certs" "$SRV/log" "$SRV/queue" "$SRV/temp" "$SRV/preview" "$SRV/templates" "$SRV/checkout" \
  "$SRV/store" "$SRV/expired" "$SRV/spool" "$SRV/client"
chmod 700 "$SRV"
# The storage root is set up here, once: its marker file tells the server
# that this is the folder it may write documents into (an unmounted or
# removed storage lacks it, and the server then writes nothing there).
[ -e "$SRV/store/.velkorn-storage" ] || \
  printf 'velkorn storage root, set up %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" > "$SRV/store/.velkorn-storage"
# What file downloads need: the page-count program and the stock image of an
# empty document image (a white page).
cp "$BUILD/bin/pagetally" "$SRV/pagetally.exe"
# The database scripts that clients fetch packed as DBSql.zip.
cp db/schema36.sql "$SRV/create_sys_36.sql"
rm -f "$SRV/SearchEngine_36.sql"
cat db/sp_search.sql db/sp_search_watch.sql >"$SRV/SearchEngine_36.sql"
# The workers' own rendering engine (local rendering stays on).
if [ ! -f "$SRV/renderer.cfg" ]; then
  printf '[renderer]\ntempdir=%s\npdf_dpi=150\njpeg_quality=85\n' "$SRV/temp" >"$SRV/renderer.cfg"
fi
if [ ! -s "$SRV/empty.tif" ]; then
  PYTHONPATH="$ROOT/tests" /usr/bin/python3 -c \
    'import sys, imagekit; sys.stdout.buffer.write(imagekit.tiff_bytes(1, 827, 1169))' >"$SRV/empty.tif"
fi

if [ ! -s "$SRV/certs/kvqServer36.crt" ] || [ ! -s "$SRV/certs/kvqServer36.key" ]; then
  (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$SRV/certs/kvqServer36.key" -out "$SRV/certs/kvqServer36.crt" 2>/dev/null)
  say "self-signed certificate created in $SRV/certs"
fi

PY="/usr/bin/python3"
scramble() {
  VK_VALUE="$1" env "velkorn-archiv=$SRV" PYTHONPATH="$BUILD/modules" "$PY" -c \
    'import os, velkorn_baseobj; print(velkorn_baseobj.VelkornBaseCon._velencrypt(None, os.environ["VK_VALUE"]))'
}
# The database link uses TLS with the files scripts/mariadb.sh made.
DB_TLS=""
if [ -f "$VK_DB_SSL_DIR/ca-cert.pem" ] && [ -f "$VK_DB_SSL_DIR/client-cert.pem" ] &&
  [ -f "$VK_DB_SSL_DIR/client-key.pem" ]; then
  DB_TLS="ssl_ca=$VK_DB_SSL_DIR/ca-cert.pem
ssl_clientcert=$VK_DB_SSL_DIR/client-cert.pem
ssl_clientkey=$VK_DB_SSL_DIR/client-key.pem"
fi
(
  umask 077
  cat >"$SRV/demo.con.new" <<CON
[Server]
Server=127.0.0.1
Port=$PORT
Version=36
auto_reconnect=0
user_timeout=3600

[Connection]
server=127.0.0.1
Port=$VK_DB_PORT
DB=$VK_DB_DEMO
User=$(scramble "$VK_DB_USER")
Pass=$(scramble "$VK_DB_PASSWORD")
suuser=$(scramble "$VK_DB_SEARCH_USER")
supass=$(scramble "$VK_DB_SEARCH_PASSWORD")
$DB_TLS

[Scripts]
smtpserver=${VK_SMTP_SERVER:-localhost}
smtpport=${VK_SMTP_PORT:-25}
sendername=${VK_SMTP_SENDER:-Velkorn Archiv <archiv@localhost>}
queue=$SRV/queue
clientspooler=$SRV/spool
uncclientspooler=$SRV/spool
templates=$SRV/templates
storages=$SRV/store
archive_rs=rs
archive_nrs=nrs

[DLM]
expired_dir=$SRV/expired
check_time=06:00

[Updater]
update_dirs=client
CON
)
mv "$SRV/demo.con.new" "$SRV/demo.con"

# The administrator's password: random, set when the demo database holds
# none, shown once.  Easy to type and plainly not a scrambled value (those
# are upper-case hex digits): four groups of base32 letters and digits.
HAS_PW=$(scripts/mariadb.sh client "$VK_DB_DEMO" -N -B -e \
  "SELECT COUNT(*) FROM sys_user WHERE username='admin' AND COALESCE(userpass,'') <> ''")
if [ "$HAS_PW" = 0 ]; then
  PW=$(head -c 10 /dev/urandom | base32 | tr 'A-Z' 'a-z' | sed 's/..../&-/g; s/-$//')
  # The server's own code makes the stored form (a salted hash).
  HASH=$(printf '%s\n' "$PW" | "$SERVER" --hash-password)
  case "$HASH" in
    '$pbkdf2-sha256$'*) ;;
    *) die "no password hash from $SERVER --hash-password" ;;
  esac
  scripts/mariadb.sh client "$VK_DB_DEMO" -e "UPDATE sys_user SET userpass='$HASH' WHERE username='admin'"
  say "profile demo, user admin, password $PW (shown only now; a client sends it scrambled, see README.md)"
fi

# The area OCR cuts pages with imagesieve4 from the installation folder.
cp "$BUILD/bin/imagesieve4" "$SRV/imagesieve4"

exec 9>"$LOCK"
flock -n 9 || die "the installation $SRV is in use by the running server $(cat "$SRV/run-server.pid" 2>/dev/null || echo '(pid unknown)'); stop it first (Ctrl-C where it runs)"
# exec keeps this shell's pid for the server
echo "pid $$ on $HOST:$PORT" >"$SRV/run-server.pid"
say "starting the server on $HOST:$PORT, log also in $SRV/log (Ctrl-C stops it)"
cd "$SRV"
# One process per core: each runs its requests' Python work on one core,
# and a client's request waits less behind another's in the same process
# (measured on 16 cores: 16 processes served 16 clients 2.6 times as fast as
# 4 did).  At most 16, since every process holds about 18 connections of
# the database (its own MariaDB allows 1000).
CORES=$(nproc)
PROCESSES=${VK_PROCESSES:-$(( CORES < 16 ? CORES : 16 ))}
exec env "velkorn-archiv=$SRV" "$SERVER" \
  --home "$SRV" --log-folder "$SRV/log" \
  --host "$HOST" --port "$PORT" \
  --workers "${VK_WORKERS:-4}" --processes "$PROCESSES" --log-level "${VK_LOG_LEVEL:-INFO}" \
  ${VK_SERVER_OPTIONS:-} "$SRV/demo.con"
