#!/usr/bin/env bash
# Speed and memory of qeb_pack_v5 next to the tools a user would pick instead, measured side by
# side in one run. Builds in Release, makes its inputs (a 1 GiB random file on local disk, a sealed
# pack, a time-stamped pack from the loopback TSA) and prints one table: each case, our median,
# the reference's median, the ratio and peak memory (GNU time's maximum resident size).
# A benchmark, not a test: it never fails on a time.
# Usage: bench/run.sh [work dir]   (default: a fresh directory under /var/tmp; BENCH_SIZE_MB=1024)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
scripts/install-deps.sh hyperfine time

build_dir="$source_dir/build-bench"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target qeb_pack_v5 >/dev/null
program="$build_dir/qeb_pack_v5"
source scripts/loopback-tsa.sh

work=${1:-$(mktemp -d /var/tmp/qeb-bench-XXXXXX)}
mkdir -p "$work"
trap stop_loopback_tsa EXIT
cd "$work"

# Inputs.
size_mb=${BENCH_SIZE_MB:-1024}
if [ ! -f big.bin ] || [ "$(stat -c %s big.bin)" -ne $((size_mb * 1024 * 1024)) ]; then
  head -c "$((size_mb * 1024 * 1024))" /dev/urandom >big.bin
fi
cat big.bin >/dev/null  # both sides read from the page cache
echo "small file" >small.txt
"$program" --keygen key.json --force >/dev/null
"$program" big.bin bench big --key key.json --no-tsa >/dev/null
"$program" small.txt bench small --key key.json --no-tsa >/dev/null
cat >minimal.c <<'C'
#include <openssl/crypto.h>
int main(void) { return OPENSSL_version_major() == 3 ? 0 : 1; }
C
cc -O2 -o minimal_libcrypto minimal.c -lcrypto

# The loopback TSA and a time-stamped pack.
bash "$source_dir/tests/e2e/setup_pki.sh" "$build_dir/e2e" >/dev/null
start_loopback_tsa "$build_dir/e2e/pki" "$work/tsa"
root_cert="$build_dir/e2e/trust/freetsa-root.pem"
tls_ca="$build_dir/e2e/pki/tls-ca.pem"
endpoint=$tsa_endpoint
# The program asks the loopback TSA and trusts its test PKI through the variables of --tsa,
# --tsa-ca-file, --tsa-root and --tsa-timeout.
export QEB_PACK_TSA=$endpoint QEB_PACK_TSA_CA_FILE=$tls_ca QEB_PACK_TSA_ROOT=$root_cert
export QEB_PACK_TSA_TIMEOUT=10
"$program" small.txt bench stamped --key key.json >/dev/null 2>&1
python3 - <<'PY'
import base64, json
tsa = json.load(open("stamped_v5_pack.json"))["tsa"]
assert tsa["present"] is True, tsa
open("token.der", "wb").write(base64.b64decode(tsa["token_b64"]))
open("request.tsq", "wb").write(base64.b64decode(tsa["request_b64"]))
PY

results=results.tsv
: >"$results"
# measure <name> <runs> <our command> -- <reference command>
measure() {
  local name=$1 runs=$2
  shift 2
  local ours=() reference=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  reference=("$@")
  # -N: no shell in between; -i: a usage error's status 2 is the measured behaviour, not a fault.
  hyperfine -N -i --warmup 3 --runs "$runs" --export-json "hf.json" \
    --command-name ours "$(printf '%q ' "${ours[@]}")" \
    --command-name reference "$(printf '%q ' "${reference[@]}")" >/dev/null 2>&1
  local our_rss reference_rss
  our_rss=$( (/usr/bin/time -f %M -o rss.txt "${ours[@]}" >/dev/null 2>&1 || true); tail -1 rss.txt)
  reference_rss=$( (/usr/bin/time -f %M -o rss.txt "${reference[@]}" >/dev/null 2>&1 || true); tail -1 rss.txt)
  python3 - "$name" "$our_rss" "$reference_rss" >>"$results" <<'PY'
import json, sys
name, ours_kb, ref_kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
runs = {r["command"]: r for r in json.load(open("hf.json"))["results"]}
ours, ref = runs["ours"]["median"], runs["reference"]["median"]
print(f"{name}\t{ours*1000:.2f}\t{ref*1000:.2f}\t{ours/ref:.3f}\t{ours_kb/1024:.1f}\t{ref_kb/1024:.1f}")
PY
}

measure "seal ${size_mb} MiB --no-tsa vs openssl dgst -sha256" 5 \
  "$program" big.bin bench big --key key.json --no-tsa -- openssl dgst -sha256 big.bin
measure "verify --content ${size_mb} MiB vs openssl dgst -sha256" 5 \
  "$program" --verify big_v5_pack.json --content big.bin -- openssl dgst -sha256 big.bin
measure "usage error vs minimal libcrypto program" 300 "$program" -- ./minimal_libcrypto
measure "--keygen vs minimal libcrypto program" 300 "$program" --keygen k2.json --force -- \
  ./minimal_libcrypto
measure "verify pack without token vs minimal libcrypto program" 300 \
  "$program" --verify small_v5_pack.json -- ./minimal_libcrypto
measure "seal small file --no-tsa vs minimal libcrypto program" 300 \
  "$program" small.txt bench small2 --key key.json --no-tsa -- ./minimal_libcrypto
measure "verify time-stamped pack vs openssl ts -verify" 100 \
  "$program" --verify stamped_v5_pack.json -- \
  openssl ts -verify -token_in -in token.der -queryfile request.tsq -CAfile "$root_cert"
measure "--tsa-export vs curl POST of the same request" 50 \
  "$program" --tsa-export export.der export.txt -- \
  curl -s --noproxy '*' --cacert "$tls_ca" -H 'Content-Type: application/timestamp-query' \
  --data-binary @request.tsq -o reply.tsr "$endpoint"

echo
echo "qeb_pack_v5 benchmark, $(date -u +%Y-%m-%d), $(nproc) cores; $(openssl version | cut -d' ' -f1-2), $(curl --version | head -1 | cut -d' ' -f1-2), $(hyperfine --version)"
python3 - "$results" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
header = ["case", "ours ms", "reference ms", "ratio", "ours MiB", "reference MiB"]
widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
def show(r):
    print("| " + " | ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths))) + " |")
show(header)
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    show(r)
PY
