#!/usr/bin/env bash
# Installs the program into a temporary prefix, built with a project directory that holds no
# certificate, and proves that the installed program finds trust/freetsa-root.pem beside its real
# executable through the PREFIX/bin symbolic link: a time-stamped pack verifies as VERIFIED.
# The TSA is the loopback server, whose test root replaces the installed certificate.
# Usage: scripts/install-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
scripts/install-deps.sh

work=$(mktemp -d)
tsa_pid=""
cleanup() {
  if [ -n "$tsa_pid" ]; then kill "$tsa_pid" 2>/dev/null || true; wait "$tsa_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
port=48733

mkdir -p "$work/pki" "$work/log" "$work/empty-project" "$work/run"
bash tests/tsa_server/make_pki.sh "$work/pki" >/dev/null
python3 tests/tsa_server/loopback_tsa.py --pki "$work/pki" --port "$port" --log "$work/log" \
  >"$work/tsa.out" 2>"$work/tsa.err" &
tsa_pid=$!

cmake -S . -B "$work/build" -DQEB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DQEB_PROJECT_DIR="$work/empty-project" -DQEB_TSA_PROVIDER=loopback-tsa \
  -DQEB_TSA_ENDPOINT="https://localhost:$port/tsr" -DQEB_TSA_CA_FILE="$work/pki/tls-ca.pem" >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
cp "$work/pki/tsa-root.pem" "$work/prefix/lib/qeb_pack_v5/trust/freetsa-root.pem"

program="$work/prefix/bin/qeb_pack_v5"
test -L "$program"
for _ in $(seq 100); do grep -q '^READY' "$work/tsa.out" && break; sleep 0.1; done

cd "$work/run"
echo "sealed by the installed program" >content.txt
"$program" --keygen key.json >/dev/null
"$program" content.txt install-test installed --key key.json 2>/dev/null >/dev/null
public_key=$(python3 -c 'import json; print(json.load(open("key.json"))["public"])')
report=$("$program" --verify installed_v5_pack.json --strict --content content.txt --trusted-key "$public_key")
echo "$report"
grep -q '^tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: loopback-tsa | time: ' <<<"$report"

# Without the certificate beside the executable the installed program has none: it never falls
# back to the build-time project directory, even when a certificate waits there.
rm "$work/prefix/lib/qeb_pack_v5/trust/freetsa-root.pem"
mkdir -p "$work/empty-project/trust"
cp "$work/pki/tsa-root.pem" "$work/empty-project/trust/freetsa-root.pem"
if "$program" --verify installed_v5_pack.json >/dev/null 2>"$work/err"; then
  echo "verification passed without a root certificate"; exit 1
fi
grep -q '^Code: TSA_CRYPTO_INVALID' "$work/err"
grep -qx "Reason: trust certificate not found: $(realpath "$work/prefix/lib/qeb_pack_v5")/trust/freetsa-root.pem" "$work/err" \
  || { cat "$work/err"; exit 1; }
echo "install test: certificate found beside the installed executable through the link"
