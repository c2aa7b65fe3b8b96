#!/usr/bin/env bash
# The whole round trip on one machine, without internet, with the program as it ships: builds it,
# starts the loopback RFC 3161 time-stamping authority with a fresh test PKI, then makes a key,
# seals a sample file with a time-stamp from that TSA and verifies the pack with --strict, through
# the same options a user gives for a TSA of their own, and stops the TSA again. Only those
# commands and their output are printed; the build's output goes to <build dir>/demo-build.log.
# Usage: scripts/demo.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

# What building and running need, not the test and lint tools.
scripts/install-deps.sh --run-only
mkdir -p "$build_dir"
build_log="$(cd "$build_dir" && pwd)/demo-build.log"
# A fresh build directory is configured without the tests (their framework is not installed); one
# configured before keeps its own choice.
configure=(cmake -S . -B "$build_dir")
[ -f "$build_dir/CMakeCache.txt" ] || configure+=(-DQEB_BUILD_TESTS=OFF)
if ! { "${configure[@]}" &&
  cmake --build "$build_dir" -j "$(nproc)" --target qeb_pack_v5; } >"$build_log" 2>&1; then
  echo "the build failed; its output is in $build_log" >&2
  tail -n 20 "$build_log" >&2
  exit 1
fi
program="$(cd "$build_dir" && pwd)/qeb_pack_v5"
source scripts/loopback-tsa.sh

work=$(mktemp -d)
cleanup() {
  stop_loopback_tsa
  rm -rf "$work"
}
trap cleanup EXIT

# The TSA's test PKI: tls-ca.pem authenticates its HTTPS server, tsa-root.pem is its tokens' root.
bash tests/tsa_server/make_pki.sh "$work/pki" >"$work/pki.log" 2>&1
start_loopback_tsa "$work/pki" "$work/server"
mkdir "$work/demo"
cd "$work/demo"
cp "$work/pki/tls-ca.pem" tsa-tls-ca.pem
cp "$work/pki/tsa-root.pem" tsa-root.pem
printf 'Quarterly report, final version.\n' >report.txt

# Prints a command as the user types it, then runs it.
show() {
  echo
  echo "\$ qeb_pack_v5 $*"
  "$program" "$@"
}

echo "A time-stamping authority listens on $tsa_endpoint;"
echo "tsa-tls-ca.pem authenticates its HTTPS server and tsa-root.pem is the root of its tokens."
show --keygen signer.json
show --public-key signer.json
show report.txt legal case/2024/17 --key signer.json --tsa "$tsa_endpoint" \
  --tsa-ca-file tsa-tls-ca.pem --tsa-root tsa-root.pem --tsa-timeout 20
# The verifier's --trusted-key is the key --public-key printed; shown as the user types it.
echo
echo '$ qeb_pack_v5 --verify case_2024_17_v5_pack.json --strict --content report.txt \'
echo '    --trusted-key "$(qeb_pack_v5 --public-key signer.json)" --tsa-root tsa-root.pem'
"$program" --verify case_2024_17_v5_pack.json --strict --content report.txt \
  --trusted-key "$("$program" --public-key signer.json)" --tsa-root tsa-root.pem
