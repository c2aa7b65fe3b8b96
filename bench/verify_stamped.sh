#!/usr/bin/env bash
# Verifying a time-stamped pack side by side with the checks it hands on or could not do with
# less, in one hyperfine run:
#   1. --verify of a stamped pack without --content, next to a bare `openssl ts -verify` of its
#      token against the same root (what the program starts as its child);
#   2. --verify of a stamped pack over a 100 MB file with --content, next to
#      `openssl dgst -sha256` of that file;
#   3. --verify of a pack without a token, next to bench/libcrypto_floor.c, a C program that links
#      libcrypto alone and makes the same hash and signature check of it.
# The goals: (1) at most 1.4 x the bare openssl check; (2) at most 1.1 x the larger of the two
# openssl figures; (3) is the start-up and the work of the program beyond the least any libcrypto
# program pays. A benchmark, not a test: it never fails on a time.
# With BASELINE_PROGRAM=<another build of the program>, its two verify runs are measured beside
# them, for a before and after.
# Usage: bench/verify_stamped.sh [work dir]   (default: a fresh directory under /var/tmp;
#                                              CONTENT_MB=100, RUNS=20, BASELINE_PROGRAM unset)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
scripts/install-deps.sh hyperfine

content_mb=${CONTENT_MB:-100}
runs=${RUNS:-20}
build_dir="$source_dir/build-bench"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j 2 --target qeb_pack_v5 >/dev/null
program="$build_dir/qeb_pack_v5"
floor="$build_dir/libcrypto_floor"
cc -O2 -o "$floor" bench/libcrypto_floor.c -lcrypto
bash "$source_dir/tests/e2e/setup_pki.sh" "$build_dir/e2e" >/dev/null
source scripts/loopback-tsa.sh

work=${1:-$(mktemp -d /var/tmp/qeb-verify-bench-XXXXXX)}
mkdir -p "$work"
trap stop_loopback_tsa EXIT
cd "$work"

if [ ! -f content.bin ] || [ "$(stat -c %s content.bin)" -ne $((content_mb * 1000 * 1000)) ]; then
  head -c "$((content_mb * 1000 * 1000))" /dev/urandom >content.bin
fi
"$program" --keygen key.json --force >/dev/null
rm -f plain_v5_pack.json
"$program" content.bin p plain --key key.json --no-tsa >/dev/null

start_loopback_tsa "$build_dir/e2e/pki" "$work/tsa"
root_file="$build_dir/e2e/trust/freetsa-root.pem"
export QEB_PACK_TSA=$tsa_endpoint QEB_PACK_TSA_CA_FILE="$build_dir/e2e/pki/tls-ca.pem"
export QEB_PACK_TSA_ROOT="$root_file" QEB_PACK_TSA_TIMEOUT=10
rm -f stamped_v5_pack.json
"$program" content.bin p stamped --key key.json >/dev/null 2>&1
stop_loopback_tsa
trap - EXIT

# The pack's token and stored request, as the program writes them for its openssl child.
python3 - <<'PY'
import base64, json
tsa = json.load(open("stamped_v5_pack.json"))["tsa"]
open("response.tsr", "wb").write(base64.b64decode(tsa["token_b64"]))
open("request.tsq", "wb").write(base64.b64decode(tsa["request_b64"]))
PY
floor_arguments=$(python3 - <<'PY'
import json
pack = json.load(open("plain_v5_pack.json"))
entry = pack["signatures"][0]
print(entry["public_key"], pack["root"], entry["signature"])
PY
)
# shellcheck disable=SC2086  # three hex words
"$floor" plain_v5_pack.json $floor_arguments >/dev/null || { echo "the floor program fails" >&2; exit 1; }
bare="openssl ts -verify -token_in -queryfile request.tsq -in response.tsr -CAfile $root_file"
$bare >/dev/null 2>&1 || { echo "the bare openssl check fails" >&2; exit 1; }
"$program" --verify stamped_v5_pack.json --content content.bin >/dev/null

baseline=()
if [ -n "${BASELINE_PROGRAM:-}" ]; then
  baseline=(-n "baseline verify, no content" "$BASELINE_PROGRAM --verify stamped_v5_pack.json"
    -n "baseline verify --content, ${content_mb} MB"
    "$BASELINE_PROGRAM --verify stamped_v5_pack.json --content content.bin"
    -n "baseline verify, no token" "$BASELINE_PROGRAM --verify plain_v5_pack.json")
fi
cat content.bin >/dev/null  # a warm page cache for every side
hyperfine --style basic --shell=none --warmup 3 --runs "$runs" --export-json results.json \
  -n "openssl ts -verify (bare)" "$bare" \
  -n "verify, no content" "$program --verify stamped_v5_pack.json" \
  -n "openssl dgst -sha256, ${content_mb} MB" "openssl dgst -sha256 content.bin" \
  -n "verify --content, ${content_mb} MB" \
  "$program --verify stamped_v5_pack.json --content content.bin" \
  -n "verify, no token" "$program --verify plain_v5_pack.json" \
  -n "libcrypto floor, no token" "$floor plain_v5_pack.json $floor_arguments" "${baseline[@]}"

python3 - <<'PY'
import json
results = {r["command"]: r["median"] for r in json.load(open("results.json"))["results"]}
names = list(results)
bare, verify, dgst, content, plain, floor = (results[n] for n in names[:6])
print()
for name in names:
    print("%-40s median %8.1f ms" % (name, results[name] * 1000))
print("verify, no content / bare openssl ts -verify:   %.2f (goal <= 1.4)" % (verify / bare))
print("verify --content / max(dgst, bare ts -verify):  %.2f (goal <= 1.1)"
      % (content / max(dgst, bare)))
print("verify, no token / libcrypto floor:             %.2f" % (plain / floor))
PY
