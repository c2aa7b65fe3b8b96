#!/usr/bin/env bash
# The whole round trip on one machine, without internet: builds the program, starts the loopback
# RFC 3161 time-stamping authority, makes a key, seals a sample file with a time-stamp, verifies the
# pack with --strict, and stops the TSA again.
# Usage: scripts/demo.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
build_dir=${1:-build}

scripts/install-deps.sh
cmake -S . -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target qeb_pack_v5 qeb_pack_v5_loopback
build_dir=$(cd "$build_dir" && pwd)
e2e_dir="$build_dir/e2e"
program="$e2e_dir/qeb_pack_v5"
source scripts/loopback-tsa.sh

# Test PKI: the TSA's TLS CA and token root that the loopback build of the program is compiled
# against.
bash tests/e2e/setup_pki.sh "$e2e_dir" >/dev/null

work=$(mktemp -d)
cleanup() {
  stop_loopback_tsa
  rm -rf "$work"
}
trap cleanup EXIT

# The server takes a free port; the loopback build of the program reads its endpoint from
# QEB_TEST_TSA_ENDPOINT (a seam that only that build has).
start_loopback_tsa "$e2e_dir/pki" "$work"
export QEB_TEST_TSA_ENDPOINT=$tsa_endpoint
echo "== loopback TSA listening on $tsa_endpoint"

cd "$work"
printf 'Quarterly report, final version.\n' >report.txt
echo "== $ qeb_pack_v5 --keygen signer.json"
"$program" --keygen signer.json
public_key=$(python3 -c 'import json,sys; print(json.load(open("signer.json"))["public"])')
echo
echo "== $ qeb_pack_v5 report.txt legal case/2024/17 --key signer.json"
"$program" report.txt legal case/2024/17 --key signer.json
echo
echo "== $ qeb_pack_v5 --verify case_2024_17_v5_pack.json --strict --content report.txt --trusted-key $public_key"
"$program" --verify case_2024_17_v5_pack.json --strict --content report.txt --trusted-key "$public_key"
echo
echo "== the token checked independently with openssl, against the pack's own root:"
python3 - <<'PY'
import base64, json
tsa = json.load(open("case_2024_17_v5_pack.json"))["tsa"]
open("token.der", "wb").write(base64.b64decode(tsa["token_b64"]))
PY
root=$(python3 -c 'import json; print(json.load(open("case_2024_17_v5_pack.json"))["root"])')
openssl ts -verify -digest "$root" -token_in -in token.der -CAfile "$e2e_dir/trust/freetsa-root.pem"
echo "== round trip complete"
