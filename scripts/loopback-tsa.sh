# shellcheck shell=bash
# Starts and stops the loopback RFC 3161 TSA (tests/tsa_server/loopback_tsa.py) for a script.
# Source this file, then:
#   start_loopback_tsa <pki dir> <work dir>
#       starts the server on a free port of 127.0.0.1, its output and logs in <work dir>, and waits
#       for its "READY <port>" line; sets tsa_pid, tsa_port and tsa_endpoint
#       (https://localhost:<port>/tsr). When the server ends or has not reported READY within
#       QEB_TSA_READY_SECONDS (default 20), its standard error is printed and the script exits
#       with status 1.
#   stop_loopback_tsa
#       ends the server and waits for it; does nothing when none runs (call it from an EXIT trap).

qeb_loopback_tsa_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/tsa_server/loopback_tsa.py"
# shellcheck disable=SC2034  # read by the scripts that source this file
tsa_pid="" tsa_port="" tsa_endpoint=""

stop_loopback_tsa() {
  if [ -n "$tsa_pid" ]; then
    kill "$tsa_pid" 2>/dev/null || true
    wait "$tsa_pid" 2>/dev/null || true
    tsa_pid=""
  fi
}

start_loopback_tsa() {
  local pki=$1 work=$2
  local limit=${QEB_TSA_READY_SECONDS:-20}
  local tenths=0 line=""
  mkdir -p "$work/log"
  # Made here, not by the background job's redirection, which may come after the first look.
  : >"$work/tsa.out"
  python3 "$qeb_loopback_tsa_script" --pki "$pki" --port 0 --log "$work/log" \
    >"$work/tsa.out" 2>"$work/tsa.err" &
  tsa_pid=$!
  # The first line counts once it is complete (wc -l counts line feeds).
  while [ "$(wc -l <"$work/tsa.out")" -lt 1 ]; do
    if ! kill -0 "$tsa_pid" 2>/dev/null; then
      line="(the server ended)"
      break
    fi
    if [ "$tenths" -ge $((limit * 10)) ]; then
      line="(nothing within $limit s)"
      break
    fi
    sleep 0.1
    tenths=$((tenths + 1))
  done
  [ -n "$line" ] || line=$(head -n 1 "$work/tsa.out")
  if [[ ! "$line" =~ ^READY\ ([0-9]+)$ ]]; then
    echo "loopback TSA did not report READY: $line; its standard error:" >&2
    cat "$work/tsa.err" >&2
    stop_loopback_tsa
    exit 1
  fi
  tsa_port=${BASH_REMATCH[1]}
  # shellcheck disable=SC2034  # read by the scripts that source this file
  tsa_endpoint="https://localhost:$tsa_port/tsr"
}
