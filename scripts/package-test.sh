#!/usr/bin/env bash
# Builds the Debian package from the release build (the one scripts/install-test.sh installs, in the
# same build directory), installs it with apt-get and smoke-tests the installed program: keygen,
# sealing without a time-stamp, verification, the manual page and bash completion, which the
# package recommends. Then checks the package's documentation with Debian's own readers:
# /usr/share/doc/qeb-pack-v5 holds the README with what its links name (CHANGELOG.md, docs/), a
# machine-readable copyright file (python3-debian's DEP-5 parser) and the changelogs
# (dpkg-parsechangelog), and the package, its changelog and the manual page all carry the version
# of project() in CMakeLists.txt. The package is purged again when the script ends, so that the
# next run starts without it.
# Usage: scripts/package-test.sh [build dir]   (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-release}
scripts/install-deps.sh man-db bash-completion dpkg-dev python3-debian
version=$(sed -n 's/^project(qeb_pack_v5 VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
test -n "$version"

scripts/release-build.sh "$build_dir"
(cd "$build_dir" && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/*.deb)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
test "$(dpkg-deb -f "$deb" Recommends)" = bash-completion
work=$(mktemp -d)
cleanup() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -q qeb-pack-v5 >/dev/null
  rm -rf "$work"
}
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$(realpath "$deb")" >/dev/null
trap cleanup EXIT
cd "$work"
test "$(command -v qeb_pack_v5)" = /usr/bin/qeb_pack_v5
test -f /usr/lib/qeb_pack_v5/trust/freetsa-root.pem
qeb_pack_v5 --keygen key.json
echo "packaged" >content.txt
qeb_pack_v5 content.txt smoke pkg/1 --key key.json --no-tsa
public_key=$(qeb_pack_v5 --public-key key.json)
qeb_pack_v5 --verify pkg_1_v5_pack.json --content content.txt --trusted-key "$public_key" | tee report
grep -q '^PACK VERIFIED$' report
man -w qeb_pack_v5 >/dev/null
MANPAGER=cat MANWIDTH=80 man qeb_pack_v5 2>/dev/null | grep -q 'TSA_CRYPTO_VERIFIED'
completions=$(bash -c 'source /usr/share/bash-completion/completions/qeb_pack_v5
  COMP_WORDS=(qeb_pack_v5 --keyg); COMP_CWORD=1; _qeb_pack_v5; echo "${COMPREPLY[*]}"')
test "$completions" = "--keygen"

# One version everywhere: the package, its Debian changelog, the upstream changelog, the manual page.
test "$(dpkg-query -W -f='${Version}' qeb-pack-v5)" = "$version"
doc=/usr/share/doc/qeb-pack-v5
test ! -e /usr/share/doc/qeb_pack_v5
listing=$(dpkg -L qeb-pack-v5)
for file in README.md CHANGELOG.md docs/encrypted-key-file.md docs/batch-sealing.md \
  docs/verify-report.schema.json copyright changelog.gz changelog.Debian.gz; do
  grep -qx "$doc/$file" <<<"$listing" || { echo "$doc/$file is not in the package"; exit 1; }
  test -f "$doc/$file"
done
gzip -t "$doc/changelog.gz" "$doc/changelog.Debian.gz"
zcat "$doc/changelog.Debian.gz" >changelog.Debian
test "$(dpkg-parsechangelog -l changelog.Debian -S Source)" = qeb-pack-v5
test "$(dpkg-parsechangelog -l changelog.Debian -S Version)" = "$version"
zcat "$doc/changelog.gz" | grep -q "^## \[$version\] - [0-9]\{4\}-[0-9][0-9]-[0-9][0-9]$"
footer=$(MANPAGER=cat MANWIDTH=80 man qeb_pack_v5 2>/dev/null | tail -n 1)
grep -q "qeb_pack_v5 $version" <<<"$footer" || { echo "manual page footer: $footer"; exit 1; }
# python3-debian is a module of the system's Python.
/usr/bin/python3 - "$doc/copyright" <<'PY'
import sys
from debian.copyright import Copyright

with open(sys.argv[1], encoding="utf-8") as f:
    parsed = Copyright(f, strict=True)  # raises on anything DEP-5 does not allow
assert parsed.header.upstream_name == "qeb_pack_v5", parsed.header.upstream_name
files = parsed.find_files_paragraph("src/main/main.cpp")
assert files is not None and "All rights reserved." in files.license.text, files
PY
if grep -q "^$doc/docs/qeb_pack_v5.1" <<<"$listing"; then echo "the manual page source is in $doc/docs"; exit 1; fi
echo "package test: installed $(basename "$deb"), sealed and verified a pack, man page and completion work;"
echo "  $doc holds README.md with docs/, a DEP-5 copyright file and the changelogs; version $version throughout"
