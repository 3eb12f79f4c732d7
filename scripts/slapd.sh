#!/bin/sh
# Local directory server (OpenLDAP slapd) for the directory-login tests,
# started as a plain process with its configuration and data in the
# project's var folder.  Loopback only: plain LDAP (also with START_TLS) and
# LDAPS, with a test certificate authority made by openssl.
#
#   scripts/slapd.sh start    create config, certificates and the test
#                             directory (first time), start, wait
#   scripts/slapd.sh stop     stop the server started from this folder
#   scripts/slapd.sh status   exit 0 when the server answers
#   scripts/slapd.sh reset    stop and remove the folder
#   scripts/slapd.sh env      print the settings (sh syntax)
#   scripts/slapd.sh port     print the two ports (chosen now when none are
#                             recorded yet)
#   scripts/slapd.sh lease|release   start and stop for test runs (see
#                             scripts/lib-process.sh)
#
# Settings (environment, with defaults):
#   VK_VAR             <repo>/var; the server lives in $VK_VAR/slapd
#   VK_LDAP_PORT       plain LDAP and START_TLS port (127.0.0.1)
#   VK_LDAPS_PORT      LDAPS port (127.0.0.1)
#                      unset: free ports between 10000 and 19999, chosen at
#                      the first start and kept in $VK_VAR/slapd/port and
#                      $VK_VAR/slapd/ldaps-port
#   VK_LDAP_SUFFIX     dc=velkorn,dc=test
#   VK_LDAP_ROOTPW     velkorn-ldap (password of cn=admin,<suffix>)
#   VK_LDAP_USERPW     Geheim-123 (password of every test user)
#
# The test directory: users alice, bob, carol, "o'brien", "star*user",
# "paren(x)", "back\slash" (entries under ou=people with cn and
# userPrincipalName "<name>@velkorn.test"), groups under ou=groups.  The root
# DSE answers defaultNamingContext with the suffix, like a domain controller.
# Below ou=ad a tree in a domain controller's shape (classes user, group and
# computer, sAMAccountName, userAccountControl) for the directory browsing:
# nested containers, groups with members inside and outside, a member that
# no longer exists, an empty group, ou=big with 2,500 computers and
# ou=bigusers with 2,500 users.  A second server on its own port
# (VK_LDAP2_PORT, else chosen and kept in $VK_VAR/slapd/port2) holds the
# second domain second.test (dc=second,dc=test, with the user
# alice@second.test); the first refers every other name to it.  Paged
# searches deliver up to 1,000 entries a page; the user "prober" meets
# sizeLimitExceeded beyond 3 entries of a plain search.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
VK_VAR=${VK_VAR:-"$ROOT/var"}
BASE="$VK_VAR/slapd"
DATADIR="$BASE/data"
SSLDIR="$BASE/ssl"
CONF="$BASE/slapd.conf"
PIDFILE="$BASE/slapd.pid"
LOGFILE="$BASE/slapd.log"
PORTFILE="$BASE/port"
SPORTFILE="$BASE/ldaps-port"
PORT=$(cat "$PORTFILE" 2>/dev/null || true)
SPORT=$(cat "$SPORTFILE" 2>/dev/null || true)
# Bumped whenever the configuration or the test data change: a server or
# data of another layout is rebuilt at the next start.
LAYOUT=3
LAYOUTFILE="$BASE/layout"
# The second domain's own server (plain LDAP only): the first refers every
# name outside its suffix to it.
DATADIR2="$BASE/data2"
SUFFIX2=dc=second,dc=test
CONF2="$BASE/slapd2.conf"
PIDFILE2="$BASE/slapd2.pid"
PORT2FILE="$BASE/port2"
PORT2=$(cat "$PORT2FILE" 2>/dev/null || true)
SUFFIX=${VK_LDAP_SUFFIX:-dc=velkorn,dc=test}
ROOTPW=${VK_LDAP_ROOTPW:-velkorn-ldap}
USERPW=${VK_LDAP_USERPW:-Geheim-123}
ROOTDN="cn=admin,$SUFFIX"
# velkorn.test for dc=velkorn,dc=test
DOMAIN=$(printf '%s' "$SUFFIX" | sed 's/[Dd][Cc]=//g; s/,/./g')

. "$ROOT/scripts/lib-process.sh"
say() { echo "slapd.sh: $*" >&2; }
die() { say "$*"; exit 1; }

SLAPD=$(command -v slapd || echo /usr/sbin/slapd)
SLAPADD=$(command -v slapadd || echo /usr/sbin/slapadd)
SLAPPASSWD=$(command -v slappasswd || echo /usr/sbin/slappasswd)

# Only the servers of this folder count (another clone's may listen on a
# port that was ours).
answers() {
  [ -n "$PORT" ] && [ -n "$PORT2" ] && server_pid >/dev/null && server2_pid >/dev/null || return 1
  for p in "$PORT" "$PORT2"; do
    ldapsearch -x -LLL -H "ldap://127.0.0.1:$p" -s base -b "" -o nettimeout=2 \
      namingContexts >/dev/null 2>&1 || return 1
  done
}

server_pid() { pid_of "$PIDFILE" "$CONF"; }
server2_pid() { pid_of "$PIDFILE2" "$CONF2"; }

make_ssl() {
  [ -f "$SSLDIR/server-cert.pem" ] && return 0
  mkdir -p "$SSLDIR"
  (
    cd "$SSLDIR"
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=velkorn test directory CA" \
      -keyout ca-key.pem -out ca-cert.pem >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout server-key.pem -out server-req.pem >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server-ext.cnf
    openssl x509 -req -in server-req.pem -days 3650 -CA ca-cert.pem -CAkey ca-key.pem \
      -set_serial "$(date +%s%N | cut -c1-15)" -extfile server-ext.cnf \
      -out server-cert.pem >/dev/null 2>&1
    rm -f server-req.pem server-ext.cnf
    chmod 644 ca-cert.pem server-cert.pem
  ) || { rm -rf "$SSLDIR"; die "certificate generation failed"; }
}

# Attribute types that a domain controller has and slapd lacks.
write_schema() {
  cat >"$BASE/velkorn-test.schema" <<'SCHEMA'
attributetype ( 1.3.6.1.4.1.4203.666.11.77.1 NAME 'defaultNamingContext'
  EQUALITY distinguishedNameMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.77.2 NAME 'userPrincipalName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.4203.666.11.77.3 NAME 'velkornTestAccount'
  SUP top AUXILIARY MAY userPrincipalName )
attributetype ( 1.3.6.1.4.1.4203.666.11.77.4 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.4203.666.11.77.5 NAME 'userAccountControl'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.4203.666.11.77.6 NAME 'user'
  SUP top STRUCTURAL MUST cn
  MAY ( sn $ sAMAccountName $ userAccountControl $ displayName $ mail $ userPassword $
        userPrincipalName ) )
objectclass ( 1.3.6.1.4.1.4203.666.11.77.7 NAME 'group'
  SUP top STRUCTURAL MUST cn MAY ( member $ sAMAccountName $ displayName $ mail ) )
objectclass ( 1.3.6.1.4.1.4203.666.11.77.8 NAME 'computer'
  SUP top STRUCTURAL MUST cn MAY ( sAMAccountName $ displayName ) )
SCHEMA
}

write_conf() {
  hashed=$("$SLAPPASSWD" -s "$ROOTPW")
  printf 'dn:\ndefaultNamingContext: %s\n' "$SUFFIX" >"$BASE/rootdse.ldif"
  cat >"$CONF" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $BASE/velkorn-test.schema
pidfile $PIDFILE
sizelimit size.soft=unlimited size.hard=unlimited
referral ldap://127.0.0.1:$PORT2/
argsfile $BASE/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
rootDSE $BASE/rootdse.ldif
TLSCACertificateFile $SSLDIR/ca-cert.pem
TLSCertificateFile $SSLDIR/server-cert.pem
TLSCertificateKeyFile $SSLDIR/server-key.pem
loglevel stats
database mdb
suffix "$SUFFIX"
rootdn "$ROOTDN"
rootpw $hashed
directory $DATADIR
maxsize 67108864
limits dn.exact="cn=prober,ou=people,$SUFFIX" size.soft=3 size.hard=3 size.pr=1000 size.prtotal=unlimited
limits users size.soft=unlimited size.hard=unlimited size.pr=1000 size.prtotal=unlimited
access to attrs=userPassword by anonymous auth by self write by * none
access to * by * read
CONF
  printf 'dn:\ndefaultNamingContext: %s\n' "$SUFFIX2" >"$BASE/rootdse2.ldif"
  cat >"$CONF2" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $BASE/velkorn-test.schema
pidfile $PIDFILE2
argsfile $BASE/slapd2.args
modulepath /usr/lib/ldap
moduleload back_mdb
rootDSE $BASE/rootdse2.ldif
sizelimit size.soft=unlimited size.hard=unlimited
loglevel stats
database mdb
suffix "$SUFFIX2"
rootdn "cn=admin,$SUFFIX2"
rootpw $hashed
directory $DATADIR2
maxsize 67108864
limits users size.soft=unlimited size.hard=unlimited size.pr=1000 size.prtotal=unlimited
access to attrs=userPassword by anonymous auth by self write by * none
access to * by * read
CONF
}

# One person entry: name, given cn.
person() {
  cat <<P
dn: cn=$2,ou=people,$SUFFIX
objectClass: inetOrgPerson
objectClass: velkornTestAccount
cn: $1
sn: $1
uid: $1
userPrincipalName: $1@$DOMAIN
userPassword: $USERPW

P
}

write_directory() {
  first=$(printf '%s' "$SUFFIX" | sed 's/^[^=]*=//; s/,.*//')
  {
    cat <<D
dn: $SUFFIX
objectClass: dcObject
objectClass: organization
dc: $first
o: velkorn test directory

dn: ou=people,$SUFFIX
objectClass: organizationalUnit
ou: people

dn: ou=groups,$SUFFIX
objectClass: organizationalUnit
ou: groups

D
    person alice alice
    person bob bob
    person carol carol
    person "o'brien" "o'brien"
    person 'star*user' 'star*user'
    person 'paren(x)' 'paren(x)'
    # the DN escapes the backslash, the value itself is literal
    person 'back\slash' 'back\5Cslash'
    cat <<G
dn: cn=staff,ou=groups,$SUFFIX
objectClass: groupOfNames
cn: staff
member: cn=alice,ou=people,$SUFFIX
member: cn=bob,ou=people,$SUFFIX

dn: cn=admins,ou=groups,$SUFFIX
objectClass: groupOfNames
cn: admins
member: cn=alice,ou=people,$SUFFIX

G
    person prober prober
    ad_tree
  } >"$BASE/directory.ldif"
  second_directory >"$BASE/second.ldif"
}

# One user of the browsing tree: cn, parent, sAMAccountName, [displayName],
# [mail].
ad_user() {
  printf 'dn: cn=%s,%s\nobjectClass: top\nobjectClass: user\ncn: %s\nsAMAccountName: %s\nuserAccountControl: 512\n' \
    "$1" "$2" "$1" "$3"
  [ -n "${4:-}" ] && printf 'displayName: %s\n' "$4"
  [ -n "${5:-}" ] && printf 'mail: %s\n' "$5"
  printf '\n'
}

ou() { printf 'dn: ou=%s,%s\nobjectClass: organizationalUnit\nou: %s\n\n' "$1" "$2" "$1"; }

ad_tree() {
  AD="ou=ad,$SUFFIX"
  ou ad "$SUFFIX"
  ou sales "$AD"
  ad_user anna "ou=sales,$AD" anna "Anna Alt" anna@velkorn.test
  ad_user ben "ou=sales,$AD" ben "Ben Bau"
  cat <<T
dn: cn=salesgroup,ou=sales,$AD
objectClass: top
objectClass: group
cn: salesgroup
member: cn=carla,ou=remote,$AD
member: cn=anna,ou=sales,$AD
member: cn=emptygroup,ou=groupsonly,$AD

dn: cn=pc1,ou=sales,$AD
objectClass: top
objectClass: computer
cn: pc1

T
  ou remote "$AD"
  ad_user carla "ou=remote,$AD" carla "Carla Ort" carla@velkorn.test
  ou deep "$AD"
  ou level1 "ou=deep,$AD"
  ou level2 "ou=level1,ou=deep,$AD"
  ad_user dora "ou=level2,ou=level1,ou=deep,$AD" dora
  ou groupsonly "$AD"
  cat <<T
dn: cn=withmembers,ou=groupsonly,$AD
objectClass: top
objectClass: group
cn: withmembers
member: cn=carla,ou=remote,$AD
member: cn=gone,ou=remote,$AD

T
  ou emptyonly "$AD"
  cat <<T
dn: cn=emptygroup,ou=groupsonly,$AD
objectClass: top
objectClass: group
cn: emptygroup

dn: cn=lonely,ou=emptyonly,$AD
objectClass: top
objectClass: group
cn: lonely

T
  ou big "$AD"
  i=0
  while [ $i -lt 2500 ]; do
    printf 'dn: cn=pc%04d,ou=big,%s\nobjectClass: top\nobjectClass: computer\ncn: pc%04d\n\n' $i "$AD" $i
    i=$((i + 1))
  done
  ou bigusers "$AD"
  i=0
  while [ $i -lt 2500 ]; do
    printf 'dn: cn=u%04d,ou=bigusers,%s\nobjectClass: top\nobjectClass: user\ncn: u%04d\nsAMAccountName: u%04d\nuserAccountControl: 512\n\n' \
      $i "$AD" $i $i
    i=$((i + 1))
  done
}

second_directory() {
  cat <<S
dn: $SUFFIX2
objectClass: dcObject
objectClass: organization
dc: second
o: second test domain

dn: cn=alice,$SUFFIX2
objectClass: inetOrgPerson
objectClass: velkornTestAccount
cn: alice
sn: alice
userPrincipalName: alice@second.test
userPassword: $USERPW

S
  ou far "$SUFFIX2"
  ad_user faruser "ou=far,$SUFFIX2" faruser "Far User" far@second.test
  ou other "ou=far,$SUFFIX2"
}

init_data() {
  if [ "$(cat "$LAYOUTFILE" 2>/dev/null || true)" != "$LAYOUT $PORT $PORT2" ]; then
    rm -rf "$DATADIR" "$DATADIR2"
  fi
  [ -f "$DATADIR/data.mdb" ] && [ -f "$DATADIR2/data.mdb" ] && return 0
  rm -rf "$DATADIR" "$DATADIR2"
  mkdir -p "$DATADIR" "$DATADIR2"
  write_directory
  "$SLAPADD" -q -f "$CONF" -b "$SUFFIX" -l "$BASE/directory.ldif" >"$BASE/slapadd.log" 2>&1 \
    && "$SLAPADD" -q -f "$CONF2" -b "$SUFFIX2" -l "$BASE/second.ldif" >>"$BASE/slapadd.log" 2>&1 \
    || { cat "$BASE/slapadd.log" >&2; rm -rf "$DATADIR" "$DATADIR2"; die "slapadd failed"; }
  echo "$LAYOUT $PORT $PORT2" >"$LAYOUTFILE"
}

launch() {
  # The second domain's server; the wait below covers both.
  setsid "$SLAPD" -f "$CONF2" -h "ldap://127.0.0.1:$PORT2/" -d stats </dev/null \
    >>"$BASE/slapd2.log" 2>&1 9>&- &
  set -- -f "$CONF" -h "ldap://127.0.0.1:$PORT/ ldaps://127.0.0.1:$SPORT/" -d stats
  start_detached "$LOGFILE" 30 slapd "$SLAPD" "$@"
}

cmd_start() {
  mkdir -p "$BASE"
  if answers; then
    if [ "${VK_LDAP_PORT:-$PORT}" != "$PORT" ] || [ "${VK_LDAPS_PORT:-$SPORT}" != "$SPORT" ]; then
      die "the server of $BASE listens on ports $PORT and $SPORT, not on those of VK_LDAP_PORT/VK_LDAPS_PORT; stop it first"
    fi
    if [ "$(cat "$LAYOUTFILE" 2>/dev/null || true)" = "$LAYOUT $PORT $PORT2" ]; then
      say "server already answers on 127.0.0.1:$PORT"
      return 0
    fi
    say "test directory of an older layout: rebuilding it"
  fi
  if pid=$(server_pid); then
    stop_process "$pid" 1 slapd
  fi
  if pid=$(server2_pid); then
    stop_process "$pid" 1 slapd
  fi
  rm -f "$PIDFILE" "$PIDFILE2"
  PORT=$(service_port "$PORTFILE" VK_LDAP_PORT)
  SPORT=$(service_port "$SPORTFILE" VK_LDAPS_PORT "$PORT")
  PORT2=$(service_port "$PORT2FILE" VK_LDAP2_PORT "$PORT" "$SPORT")
  make_ssl
  write_schema
  write_conf
  init_data
  launch
  say "started on ldap://127.0.0.1:$PORT and ldaps://127.0.0.1:$SPORT"
}

cmd_stop() {
  if pid=$(server_pid); then
    stop_process "$pid" 10 slapd
    say "stopped"
  else
    say "not running"
  fi
  if pid=$(server2_pid); then
    stop_process "$pid" 10 slapd
  fi
  rm -f "$BASE/leased-start"
  rm -f "$PIDFILE" "$PIDFILE2"
}

# The ports of the running server, else those a start would take.
current_ports() {
  if ! answers; then
    PORT=$(service_port "$PORTFILE" VK_LDAP_PORT)
    SPORT=$(service_port "$SPORTFILE" VK_LDAPS_PORT "$PORT")
    PORT2=$(service_port "$PORT2FILE" VK_LDAP2_PORT "$PORT" "$SPORT")
  fi
}

cmd_env() {
  current_ports
  cat <<E
VK_LDAP_HOST=127.0.0.1
VK_LDAP_PORT=$PORT
VK_LDAPS_PORT=$SPORT
VK_LDAP_SUFFIX=$SUFFIX
VK_LDAP_DOMAIN=$DOMAIN
VK_LDAP_ROOTDN=$ROOTDN
VK_LDAP_ROOTPW=$ROOTPW
VK_LDAP_USERPW=$USERPW
VK_LDAP_CA=$SSLDIR/ca-cert.pem
VK_LDAP_SUFFIX2=$SUFFIX2
VK_LDAP2_PORT=$PORT2
E
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) answers ;;
  reset) cmd_stop; rm -rf "$BASE"; say "removed $BASE" ;;
  env) mkdir -p "$BASE"; cmd_env ;;
  port) mkdir -p "$BASE"; current_ports; echo "$PORT $SPORT" ;;
  lease) with_lease_lock lease_add "${2:-$PPID}" ;;
  release) with_lease_lock lease_drop "${2:-$PPID}" ;;
  *) die "usage: $0 start|stop|status|reset|env|port|lease|release" ;;
esac
