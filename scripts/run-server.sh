#!/bin/sh
# Starts the archive server on 127.0.0.1:50001 in the foreground, with its
# log on the console.  As root on a fresh Debian 12 machine it installs what
# is needed first.  Everything it creates lies below var/ and is reused by a
# second run:
#   - a MariaDB instance (scripts/mariadb.sh) with the demo database
#     (schema 36, one archive, one administrator "admin");
#   - the installation folder var/server (env velkorn-archiv) with the
#     profile file demo.con, the log folder and the spool queue;
#   - a self-signed certificate var/server/certs/kvqServer36.{crt,key};
#   - on the first run only: a random password for "admin", printed once.
# Settings: VK_BUILD (build folder, default build), VK_SERVER_PORT (50001),
# VK_SERVER_HOST (127.0.0.1), VK_WORKERS (4), VK_LOG_LEVEL (INFO).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/build.sh
BUILD=${VK_BUILD:-"$ROOT/build"}

scripts/mariadb.sh start
eval "$(scripts/mariadb.sh env)"

SRV="${VK_VAR:-$ROOT/var}/server"
mkdir -p "$SRV/certs" "$SRV/log" "$SRV/queue"
chmod 700 "$SRV"

if [ ! -s "$SRV/certs/kvqServer36.crt" ] || [ ! -s "$SRV/certs/kvqServer36.key" ]; then
  (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$SRV/certs/kvqServer36.key" -out "$SRV/certs/kvqServer36.crt" 2>/dev/null)
  echo "run-server.sh: self-signed certificate created in $SRV/certs"
fi

PY="/usr/bin/python3"
scramble() {
  VK_VALUE="$1" env "velkorn-archiv=$SRV" PYTHONPATH="$BUILD/modules" "$PY" -c \
    'import os, velkorn_baseobj; print(velkorn_baseobj.VelkornBaseCon._velencrypt(None, os.environ["VK_VALUE"]))'
}
if [ ! -s "$SRV/demo.con" ]; then
  umask 077
  cat >"$SRV/demo.con.new" <<CON
[Server]
Server=127.0.0.1
Port=${VK_SERVER_PORT:-50001}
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
CON
  mv "$SRV/demo.con.new" "$SRV/demo.con"
  umask 022
fi

# The administrator's password: random, set when the demo database holds
# none (its first start, or after the database was made anew), shown once.
HAS_PW=$(scripts/mariadb.sh client "$VK_DB_DEMO" -N -B -e \
  "SELECT COUNT(*) FROM sys_user WHERE username='admin' AND COALESCE(userpass,'') <> ''")
if [ "$HAS_PW" = 0 ]; then
  PW=$(openssl rand -hex 12)
  # Stored as the server's salted PBKDF2 hash, never in a readable form.
  HASH=$(VK_VALUE="$PW" "$PY" -c '
import base64, hashlib, os
pw, salt, rounds = os.environ["VK_VALUE"], os.urandom(16), 100000
key = hashlib.pbkdf2_hmac("sha256", pw.encode(), salt, rounds, 32)
print("$pbkdf2-sha256$%d$%s$%s" % (rounds, base64.b64encode(salt).decode(), base64.b64encode(key).decode()))')
  scripts/mariadb.sh client "$VK_DB_DEMO" -e "UPDATE sys_user SET userpass='$HASH' WHERE username='admin'"
  echo "run-server.sh: profile demo, user admin, password $PW (shown only now)"
fi

echo "run-server.sh: starting the server on ${VK_SERVER_HOST:-127.0.0.1}:${VK_SERVER_PORT:-50001} (Ctrl-C stops it)"
cd "$SRV"
exec env "velkorn-archiv=$SRV" "$BUILD/bin/velkorn-server" \
  --home "$SRV" --log-folder "$SRV/log" \
  --host "${VK_SERVER_HOST:-127.0.0.1}" --port "${VK_SERVER_PORT:-50001}" \
  --workers "${VK_WORKERS:-4}" --log-level "${VK_LOG_LEVEL:-INFO}" \
  "$SRV/demo.con"
