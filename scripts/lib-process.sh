# Shared by the scripts that run local test services as plain processes.
# Needs the functions `say`, `die` and `answers` (exit 0 when the service
# answers), and for the leases `cmd_start`, `cmd_stop` and the folder $BASE,
# of the including script.

# pid_of PIDFILE MARKER: prints the pid in PIDFILE when that process is alive
# and its command line holds MARKER (only our own server is ever signalled).
pid_of() {
  [ -f "$1" ] || return 1
  _pid=$(cat "$1" 2>/dev/null || true)
  [ -n "$_pid" ] && kill -0 "$_pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$_pid/cmdline" 2>/dev/null | grep -q -- "$2" || return 1
  echo "$_pid"
}

# start_detached LOGFILE SECONDS LABEL COMMAND [ARG...]: starts COMMAND
# detached from the caller's session (so that ctest or a shell closing its
# pipes does not take it down), output appended to LOGFILE, and waits up to
# SECONDS for `answers`.  Dies, showing the end of what this start wrote to
# LOGFILE, when the process exits first or does not answer in time.
start_detached() {
  _log=$1 _secs=$2 _label=$3
  shift 3
  # Only this start's lines are shown when it fails.
  _from=1
  [ -f "$_log" ] && _from=$(($(wc -c <"$_log") + 1))
  if command -v setsid >/dev/null 2>&1; then
    setsid "$@" </dev/null >>"$_log" 2>&1 9>&- &
  else
    nohup "$@" </dev/null >>"$_log" 2>&1 9>&- &
  fi
  _launched=$!
  _i=0
  while ! answers; do
    if ! kill -0 "$_launched" 2>/dev/null; then
      if tail -c "+$_from" "$_log" 2>/dev/null | grep -qi 'address already in use'; then
        die "$_label could not listen: another program took its port meanwhile (log: $_log)"
      fi
      tail -c "+$_from" "$_log" 2>/dev/null | tail -n 30 >&2 || true
      die "$_label exited during start-up (log: $_log)"
    fi
    _i=$((_i + 1))
    if [ "$_i" -gt $((_secs * 10)) ]; then
      tail -c "+$_from" "$_log" 2>/dev/null | tail -n 30 >&2 || true
      die "$_label did not answer within $_secs s"
    fi
    sleep 0.1
  done
}

# stop_process PID SECONDS LABEL: asks the process to end, waits up to
# SECONDS, then kills it.
stop_process() {
  _pid=$1 _limit=$(($2 * 10)) _label=$3
  kill "$_pid" 2>/dev/null || true
  _i=0
  while kill -0 "$_pid" 2>/dev/null; do
    _i=$((_i + 1))
    if [ "$_i" -gt "$_limit" ]; then
      say "$_label $_pid did not stop within $2 s; killing it"
      kill -9 "$_pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
}

# ---------------------------------------------------------------- ports
# Ports of the local services lie below the system's ephemeral range, so that
# no client connection of this machine is ever handed one as its own port.
# Each service folder records the ports its server uses; a setting given in
# the environment wins and must be free.

# listening_on PORT: exit 0 when a TCP socket of this machine listens on PORT.
listening_on() {
  _hex=$(printf ':%04X' "$1")
  awk -v p="$_hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { f = 1 }
    END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# port_used PORT: exit 0 when any TCP socket (in any state) has PORT as its
# local port.
port_used() {
  _hex=$(printf ':%04X' "$1")
  awk -v p="$_hex" 'FNR > 1 && substr($2, length($2) - 4) == p { f = 1 }
    END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# port_user PORT: the program listening on PORT, as "name (pid N)" when the
# system tells.
port_user() {
  _who=$(ss -Hltnp "sport = :$1" 2>/dev/null |
    sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' | head -n 1)
  echo "${_who:-another program}"
}

# free_port [AVOID...]: prints a port between 10000 and 19999 (and below the
# ephemeral range) that no socket uses and that is not among AVOID.
free_port() {
  _top=19999
  _eph=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$_eph" -gt 10001 ] && [ "$_eph" -le "$_top" ] && _top=$((_eph - 1))
  _n=0
  while [ "$_n" -lt 500 ]; do
    _n=$((_n + 1))
    _r=$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')
    _p=$((10000 + _r % (_top - 10000 + 1)))
    for _a in "$@"; do [ "$_a" = "$_p" ] && continue 2; done
    port_used "$_p" || { echo "$_p"; return 0; }
  done
  return 1
}

# service_port FILE SETTING [AVOID...]: prints the port a server of this
# folder is to listen on: the value of the environment variable SETTING when
# set (it must be free), else the port recorded in FILE unless another
# program took it meanwhile, else a free one.  The port is recorded in FILE.
service_port() {
  _file=$1 _setting=$2
  shift 2
  eval "_want=\${$_setting:-}"
  if [ -n "$_want" ]; then
    if listening_on "$_want"; then
      die "port $_want is in use by $(port_user "$_want"); set $_setting to a free port"
    fi
  else
    _want=$(cat "$_file" 2>/dev/null || true)
    if [ -n "$_want" ] && listening_on "$_want"; then
      say "port $_want is in use by $(port_user "$_want"); choosing another"
      _want=""
    fi
    if [ -z "$_want" ]; then
      _want=$(free_port "$@") || die "no free port found between 10000 and 19999"
    fi
  fi
  echo "$_want" >"$_file"
  echo "$_want"
}

# ---------------------------------------------------------------- leases
# Test runs share a folder's server through leases: `lease ID` starts the
# server unless it runs and records ID (the test runner's process);
# `release ID` drops that lease and those of processes that ended, and stops
# the server when no lease is left, but only when a lease started it, so a
# server started by hand is never stopped by a test run.

# with_lease_lock COMMAND...: runs COMMAND while holding the folder's lease lock.
with_lease_lock() {
  mkdir -p "$BASE"
  (
    flock -w 900 9 || die "lease lock of $BASE not granted within 900 s"
    "$@"
  ) 9>"$BASE/lease.lock"
}

lease_add() {
  _id=$1
  if answers; then
    cmd_start
  else
    cmd_start
    touch "$BASE/leased-start"
  fi
  echo "$_id" >>"$BASE/leases"
}

lease_drop() {
  _id=$1
  _left=""
  if [ -f "$BASE/leases" ]; then
    while read -r _l; do
      [ "$_l" = "$_id" ] && continue
      kill -0 "$_l" 2>/dev/null && _left="$_left$_l
"
    done <"$BASE/leases"
  fi
  printf '%s' "$_left" >"$BASE/leases"
  if [ -n "$_left" ]; then
    say "still leased by $(printf '%s' "$_left" | tr '\n' ' ')"
  elif [ -f "$BASE/leased-start" ]; then
    cmd_stop
    rm -f "$BASE/leased-start"
  else
    say "started by hand; left running"
  fi
}
