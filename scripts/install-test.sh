#!/usr/bin/env bash
# Builds the program as a release (the build that scripts/package-test.sh packages, in the same
# build directory), installs it into a temporary prefix and proves that the installed program finds
# trust/freetsa-root.pem beside its real executable through the PREFIX/bin symbolic link: a pack
# time-stamped by the loopback TSA (--tsa, --tsa-ca-file) verifies as VERIFIED, the loopback's
# test root standing in for the installed certificate. Then checks that every relative link of the
# installed README and of its docs names a file of the installed documentation directory.
# Usage: scripts/install-test.sh [build dir]   (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
build_dir=${1:-build-release}
scripts/install-deps.sh

source scripts/loopback-tsa.sh

work=$(mktemp -d)
cleanup() {
  stop_loopback_tsa
  rm -rf "$work"
}
trap cleanup EXIT

scripts/release-build.sh "$build_dir"
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null

mkdir -p "$work/pki" "$work/run"
bash tests/tsa_server/make_pki.sh "$work/pki" >/dev/null
start_loopback_tsa "$work/pki" "$work"
cp "$work/pki/tsa-root.pem" "$work/prefix/lib/qeb_pack_v5/trust/freetsa-root.pem"

program="$work/prefix/bin/qeb_pack_v5"
test -L "$program"

cd "$work/run"
echo "sealed by the installed program" >content.txt
"$program" --keygen key.json >/dev/null
"$program" content.txt install-test installed --key key.json --tsa "$tsa_endpoint" \
  --tsa-ca-file "$work/pki/tls-ca.pem" 2>/dev/null >/dev/null
public_key=$("$program" --public-key key.json)
report=$("$program" --verify installed_v5_pack.json --strict --content content.txt --trusted-key "$public_key")
echo "$report"
grep -q '^tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: localhost | time: ' <<<"$report"

# Without the certificate beside the executable the installed program has none: it never falls
# back to the build-time project directory (this source tree), whose trust/ holds a certificate.
test -f "$source_dir/trust/freetsa-root.pem"
rm "$work/prefix/lib/qeb_pack_v5/trust/freetsa-root.pem"
if "$program" --verify installed_v5_pack.json >/dev/null 2>"$work/err"; then
  echo "verification passed without a root certificate"; exit 1
fi
grep -q '^Code: TSA_CRYPTO_INVALID' "$work/err"
grep -qx "Reason: trust certificate not found: $(realpath "$work/prefix/lib/qeb_pack_v5")/trust/freetsa-root.pem" "$work/err" \
  || { cat "$work/err"; exit 1; }
echo "install test: certificate found beside the installed executable through the link"

# Every relative link of the installed README and of the documents beside it (Markdown inline
# links, without their #fragment) names a file under the installed documentation directory.
python3 - "$work/prefix/share/doc/qeb-pack-v5" <<'PY'
import glob
import os
import re
import sys
from urllib.parse import unquote, urlsplit

doc_dir = sys.argv[1]
documents = [os.path.join(doc_dir, "README.md")] + sorted(glob.glob(os.path.join(doc_dir, "docs", "*.md")))
checked, missing = 0, []
for document in documents:
    with open(document, encoding="utf-8") as f:
        text = f.read()
    # Code spans and fenced blocks hold no links.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    targets = re.findall(r"\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)", text)
    targets += re.findall(r"^\s*\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$", text, flags=re.M)
    for target in targets:
        parts = urlsplit(target)
        if parts.scheme or parts.netloc or not parts.path:
            continue  # a URL, or a link within the document
        checked += 1
        path = os.path.normpath(os.path.join(os.path.dirname(document), unquote(parts.path)))
        if not path.startswith(doc_dir + os.sep) or not os.path.isfile(path):
            missing.append("%s: %s" % (os.path.relpath(document, doc_dir), target))
if missing:
    sys.exit("links of the installed documents that name no installed file: " + ", ".join(missing))
if checked == 0:
    sys.exit("the installed README has no relative link to check")
print("install test: all %d relative links of the installed README and docs resolve in %s"
      % (checked, doc_dir))
PY
