# Shared by the scripts that run local test services as plain processes.
# Needs a function `say` of the including script.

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
