# shellcheck shell=bash
# Starts bench/loopback_servers.py for a benchmark script. Source it, then
#   start_loopback_servers WORK
# starts the servers with WORK (an empty folder) as theirs, waits until they
# are ready and sets the variables they print (their ports, the CA file);
# when the script exits they are stopped and WORK is removed.
start_loopback_servers() {
  loopback_work=$1
  exec 3> >(/usr/bin/python3 bench/loopback_servers.py --dir "$loopback_work" \
    >"$loopback_work/servers.env")
  loopback_pid=$!
  # Closing their standard input is what stops the servers.
  trap 'exec 3>&-; wait "$loopback_pid" 2>/dev/null || true; rm -rf "$loopback_work"' EXIT
  for _ in $(seq 600); do
    grep -qx ready "$loopback_work/servers.env" 2>/dev/null && break
    sleep 0.1
  done
  grep -qx ready "$loopback_work/servers.env" || {
    echo "loopback servers did not start" >&2
    exit 1
  }
  # shellcheck disable=SC1090
  source <(grep "=" "$loopback_work/servers.env")
}
