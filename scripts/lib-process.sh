# Shared by the scripts that run local test services as plain processes.
# Needs the functions `say`, `die` and `answers` (exit 0 when the service
# answers) of the including script.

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
# SECONDS for `answers`.  Dies, showing the end of LOGFILE, when the process
# exits first or does not answer in time.
start_detached() {
  _log=$1 _secs=$2 _label=$3
  shift 3
  if command -v setsid >/dev/null 2>&1; then
    setsid "$@" </dev/null >>"$_log" 2>&1 &
  else
    nohup "$@" </dev/null >>"$_log" 2>&1 &
  fi
  _launched=$!
  _i=0
  while ! answers; do
    if ! kill -0 "$_launched" 2>/dev/null; then
      tail -n 30 "$_log" >&2 || true
      die "$_label exited during start-up (log: $_log)"
    fi
    _i=$((_i + 1))
    [ "$_i" -le $((_secs * 10)) ] || { tail -n 30 "$_log" >&2 || true; die "$_label did not answer within $_secs s"; }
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
