#!/usr/bin/env bash
# Tail latency of sealing with a slow time-stamping authority, with and without hedging. Two
# loopback TSAs run side by side; the first answers every request 2 s late, the second at once.
# Prints the wall time of whole sealing runs (median, p90, max over the runs) for:
#   one normal exchange            --tsa <second>
#   hedged at 200 ms               --tsa <first> --tsa <second> --tsa-hedge 200
#   no hedging (for comparison)    --tsa <first> --tsa <second>
# and the bound 1.3 x 200 ms + the median of one normal exchange that the hedged median should
# stay under. A benchmark, not a test: it never fails on a time.
# Usage: bench/tsa_hedge.sh [build dir] [runs]   (default: build-bench in the source tree, 15 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build_dir=$(realpath -m "${1:-$source_dir/build-bench}")
runs=${2:-15}
delay_ms=2000
hedge_ms=200

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j 2 --target qeb_pack_v5 >/dev/null
program="$build_dir/qeb_pack_v5"
bash "$source_dir/tests/e2e/setup_pki.sh" "$build_dir/e2e" >/dev/null
source scripts/loopback-tsa.sh

work=$(mktemp -d /tmp/qeb-hedge-bench-XXXXXX)
slow_pid=""
cleanup() {
  stop_loopback_tsa
  tsa_pid=$slow_pid
  stop_loopback_tsa
  rm -rf "$work"
}
trap cleanup EXIT

start_loopback_tsa "$build_dir/e2e/pki" "$work/slow"
slow_pid=$tsa_pid slow=$tsa_endpoint slow_port=$tsa_port
tsa_pid=""
start_loopback_tsa "$build_dir/e2e/pki" "$work/fast"
fast=$tsa_endpoint
curl -s --fail --noproxy '*' --cacert "$build_dir/e2e/pki/tls-ca.pem" \
  "https://localhost:$slow_port/control/delay/$delay_ms" >/dev/null

# Every run names its TSAs with --tsa; these variables give the test PKI and the time limit.
export QEB_PACK_TSA_CA_FILE="$build_dir/e2e/pki/tls-ca.pem"
export QEB_PACK_TSA_ROOT="$build_dir/e2e/trust/freetsa-root.pem" QEB_PACK_TSA_TIMEOUT=10
cd "$work"
"$program" --keygen key.json >/dev/null
echo "content to seal" >content.txt

python3 - "$program" "$runs" "$slow" "$fast" "$hedge_ms" "$delay_ms" <<'PY'
import json, statistics, subprocess, sys, time

program, runs, slow, fast, hedge_ms, delay_ms = sys.argv[1:]
runs, hedge_ms, delay_ms = int(runs), int(hedge_ms), int(delay_ms)

def seal(options, name):
    """Wall time of one whole sealing run in ms, and the URL of the TSA whose token it kept."""
    start = time.monotonic()
    done = subprocess.run([program, "content.txt", "bench", name, "--key", "key.json"] + options,
                          capture_output=True)
    elapsed = (time.monotonic() - start) * 1000
    if done.returncode != 0:
        sys.exit("sealing failed: " + done.stderr.decode(errors="replace"))
    tsa = json.load(open(name + "_v5_pack.json"))["tsa"]
    return elapsed, tsa.get("url", "(none: " + tsa.get("error", "?") + ")")

def measure(label, options, count):
    times, used = [], set()
    seal(options, "warm")
    for i in range(count):
        elapsed, url = seal(options, "run%d" % i)
        times.append(elapsed)
        used.add(url)
    times.sort()
    p90 = times[min(len(times) - 1, int(0.9 * len(times)))]
    return label, statistics.median(times), p90, times[-1], used

rows = [
    measure("one normal exchange", ["--tsa", fast], runs),
    measure("hedged at %d ms" % hedge_ms, ["--tsa", slow, "--tsa", fast, "--tsa-hedge", str(hedge_ms)], runs),
    measure("no hedging", ["--tsa", slow, "--tsa", fast], max(3, runs // 5)),
]
normal = rows[0][1]
bound = 1.3 * hedge_ms + normal
print()
print("sealing with the first TSA %d ms late, %d runs (no hedging: %d); %s" %
      (delay_ms, runs, max(3, runs // 5), time.strftime("%Y-%m-%d", time.gmtime())))
print("| case                  | median ms | p90 ms | max ms | token from |")
print("|-----------------------|-----------|--------|--------|------------|")
for label, median, p90, worst, used in rows:
    names = ", ".join(sorted("second" if u == fast else "first" if u == slow else u for u in used))
    print("| %-21s | %9.1f | %6.1f | %6.1f | %-10s |" % (label, median, p90, worst, names))
print()
print("bound 1.3 x %d ms + %.1f ms (median of one normal exchange) = %.1f ms" % (hedge_ms, normal, bound))
print("hedged median %.1f ms: %s the bound" % (rows[1][1], "within" if rows[1][1] <= bound else "over"))
PY
