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

source scripts/loopback-tsa.sh

work=$(mktemp -d)
cleanup() {
  stop_loopback_tsa
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pki" "$work/empty-project" "$work/run"
bash tests/tsa_server/make_pki.sh "$work/pki" >/dev/null
# The installed program is built like a release, with its endpoint compiled in: the server's free
# port must be known before the build is configured.
start_loopback_tsa "$work/pki" "$work"

cmake -S . -B "$work/build" -DQEB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DQEB_PROJECT_DIR="$work/empty-project" -DQEB_TSA_PROVIDER=loopback-tsa \
  -DQEB_TSA_ENDPOINT="$tsa_endpoint" -DQEB_TSA_CA_FILE="$work/pki/tls-ca.pem" >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
cp "$work/pki/tsa-root.pem" "$work/prefix/lib/qeb_pack_v5/trust/freetsa-root.pem"

program="$work/prefix/bin/qeb_pack_v5"
test -L "$program"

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
