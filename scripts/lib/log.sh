# shellcheck shell=bash
# Quiet steps that still say why they failed. Source it (bash), then:
#   run_logged LOG CMD [ARGS...]  runs CMD with its standard output and
#                                 error in LOG; when it fails, the last
#                                 lines of LOG go to standard error with
#                                 the log's name, and CMD's status is
#                                 returned
# Settings: LOG_TAIL_LINES (default 40) lines shown on failure.

run_logged() {
  local log=$1 status=0
  shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    {
      echo "---- last lines of $log ($1 exited with status $status):"
      tail -n "${LOG_TAIL_LINES:-40}" "$log"
      echo "---- end of $log"
    } >&2
  fi
  return "$status"
}
