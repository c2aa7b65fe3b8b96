#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get and smoke-tests the installed program: keygen,
# sealing without a time-stamp, verification, the manual page and bash completion.
# Usage: scripts/package-test.sh [build dir]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-deb}
scripts/install-deps.sh man-db bash-completion

cmake -S . -B "$build_dir" -DQEB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null
(cd "$build_dir" && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/*.deb)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$(realpath "$deb")" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
test "$(command -v qeb_pack_v5)" = /usr/bin/qeb_pack_v5
test -f /usr/lib/qeb_pack_v5/trust/freetsa-root.pem
qeb_pack_v5 --keygen key.json
echo "packaged" >content.txt
qeb_pack_v5 content.txt smoke pkg/1 --key key.json --no-tsa
public_key=$(python3 -c 'import json; print(json.load(open("key.json"))["public"])')
qeb_pack_v5 --verify pkg_1_v5_pack.json --content content.txt --trusted-key "$public_key" | tee report
grep -q '^PACK VERIFIED$' report
man -w qeb_pack_v5 >/dev/null
MANPAGER=cat MANWIDTH=80 man qeb_pack_v5 2>/dev/null | grep -q 'TSA_CRYPTO_VERIFIED'
completions=$(bash -c 'source /usr/share/bash-completion/completions/qeb_pack_v5
  COMP_WORDS=(qeb_pack_v5 --ver); COMP_CWORD=1; _qeb_pack_v5; echo "${COMPREPLY[*]}"')
test "$completions" = "--verify"
echo "package test: installed $(basename "$deb"), sealed and verified a pack, man page and completion work"
