#!/usr/bin/env bash
# Self-test of the revocation PKI and the loopback revocation server: the server starts on a free
# port before the PKI that names its port exists; the CRLs, CA certificates and OCSP answers it
# serves are then checked with the openssl command-line program, and a few fault modes tried.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
server_pid=""

cleanup() {
    if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [[ -f "$tmp/server.err" ]] && sed 's/^/  server: /' "$tmp/server.err" >&2
    exit 1
}
pass() { echo "ok - $*"; }

pki="$tmp/pki"
"$here/make_pki.sh" "$pki"

: >"$tmp/server.out"
python3 "$here/loopback_revocation.py" --dir "$pki/revocation" --port 0 --log "$tmp/log" \
    >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
for _ in $(seq 100); do
    [[ $(wc -l <"$tmp/server.out") -ge 1 ]] && break
    sleep 0.1
done
read -r word port <"$tmp/server.out" || true
[[ "${word:-}" == READY && "$port" =~ ^[0-9]+$ ]] || fail "no READY line"
base="http://127.0.0.1:$port"
pass "server READY on port $port"

curl_() { curl -sS --noproxy '*' --max-time 10 "$@"; }
status_of() { curl_ -o /dev/null -w '%{http_code}' "$@"; }
fetch() {  # fetch OUTFILE [curl options] URL -> prints the HTTP status
    local out=$1
    shift
    curl_ -o "$out" -w '%{http_code}' "$@"
}

# Before the PKI exists there is nothing to serve; the server reads its files at each request.
[[ $(status_of "$base/crl/intermediate.crl") == 404 ]] || fail "CRL served before the PKI exists"
"$here/make_pki.sh" "$pki" --revocation "$base"
pass "make_pki.sh --revocation $base after the server started"

# The URLs each certificate carries.
expect_ext() {  # expect_ext CERT LINE...
    local cert=$1 text
    shift
    text=$(openssl x509 -in "$pki/$cert.pem" -noout -ext crlDistributionPoints,authorityInfoAccess)
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$text" || fail "$cert lacks '$line' in: $text"
    done
}
expect_ext tsa-intermediate "      URI:$base/crl/root.crl" "    OCSP - URI:$base/ocsp" \
    "    CA Issuers - URI:$base/ca/root.der"
for name in good revoked-before revoked-after compromised unspecified unlisted; do
    expect_ext "tsa-int-$name" "      URI:$base/crl/intermediate.crl" "    OCSP - URI:$base/ocsp" \
        "    CA Issuers - URI:$base/ca/intermediate.der"
done
openssl x509 -in "$pki/ocsp-responder.pem" -noout -ext extendedKeyUsage,noCheck |
    tr -d '\n' | grep -q 'OCSP Signing.*OCSP No Check' || fail "ocsp-responder is not delegated"
if openssl x509 -in "$pki/ocsp-not-delegated.pem" -noout -ext extendedKeyUsage 2>&1 |
    grep -q 'OCSP Signing'; then
    fail "ocsp-not-delegated has the OCSPSigning EKU"
fi
openssl verify -CAfile "$pki/tsa-root.pem" -untrusted "$pki/tsa-intermediate.pem" \
    -purpose timestampsign "$pki/tsa-int-good.pem" >/dev/null || fail "tsa-int-good does not chain"
pass "CRL distribution points, AIA URLs, responder EKUs"

# CA certificates, as DER.
for name in root intermediate; do
    pem="$pki/tsa-$name.pem"
    [[ $(fetch "$tmp/$name.der" -D "$tmp/$name.head" "$base/ca/$name.der") == 200 ]] ||
        fail "GET /ca/$name.der"
    grep -qi '^content-type: application/pkix-cert' "$tmp/$name.head" || fail "/ca content type"
    cmp -s "$tmp/$name.der" <(openssl x509 -in "$pem" -outform DER) || fail "/ca/$name.der differs"
done
pass "GET /ca/root.der, /ca/intermediate.der"

# CRLs: each verifies under its own issuer only, and revokes what the timeline says.
for name in root intermediate intermediate-before-gentime other-ca; do
    [[ $(fetch "$tmp/$name.crl" -D "$tmp/$name.crl.head" "$base/crl/$name.crl") == 200 ]] ||
        fail "GET /crl/$name.crl"
    grep -qi '^content-type: application/pkix-crl' "$tmp/$name.crl.head" || fail "/crl type"
    openssl crl -inform DER -in "$tmp/$name.crl" -out "$tmp/$name.crl.pem"
done
crl_verifies() {  # crl_verifies CRL CAFILE
    openssl crl -in "$tmp/$1.crl.pem" -CAfile "$2" -noout 2>&1 | grep -qx 'verify OK'
}
crl_verifies root "$pki/tsa-root.pem" || fail "root.crl does not verify"
crl_verifies intermediate "$pki/tsa-intermediate-chain.pem" || fail "intermediate.crl"
crl_verifies intermediate-before-gentime "$pki/tsa-intermediate-chain.pem" || fail "stale CRL"
crl_verifies other-ca "$pki/other-ca.pem" || fail "other-ca.crl under other-ca"
if crl_verifies other-ca "$pki/tsa-intermediate-chain.pem"; then
    fail "other-ca.crl verifies under the intermediate"
fi
[[ $(openssl crl -in "$tmp/intermediate-before-gentime.crl.pem" -noout -lastupdate -nextupdate) == \
    $'lastUpdate=May  1 00:00:00 2025 GMT\nnextUpdate=May 31 00:00:00 2025 GMT' ]] ||
    fail "stale CRL dates"
serial() { openssl x509 -in "$pki/$1.pem" -noout -serial | cut -d= -f2; }
revoked_serials() { openssl crl -in "$tmp/$1.crl.pem" -noout -text | awk '/Serial Number:/ {print $3}' | sort; }
[[ $(revoked_serials intermediate-before-gentime) == "$(serial tsa-int-revoked-before)" ]] ||
    fail "stale CRL lists more than tsa-int-revoked-before"
[[ $(revoked_serials other-ca) == "$(serial tsa-int-good)" ]] || fail "other-ca.crl lists"
[[ -z $(revoked_serials root) ]] || fail "root.crl lists a certificate"

# openssl verify -crl_check_all with the root's and the intermediate's current CRLs.
cat "$tmp/root.crl.pem" "$tmp/intermediate.crl.pem" >"$tmp/crls.pem"
while read -r name expected; do
    got=$(openssl verify -crl_check_all -CRLfile "$tmp/crls.pem" -CAfile "$pki/tsa-root.pem" \
        -untrusted "$pki/tsa-intermediate.pem" "$pki/$name.pem" 2>&1 || true)
    grep -q -- "$expected" <<<"$got" || fail "verify $name: want '$expected', got: $got"
done <<'EOF'
tsa-int-good : OK
tsa-int-unlisted : OK
tsa-int-revoked-before certificate revoked
tsa-int-revoked-after certificate revoked
tsa-int-compromised certificate revoked
tsa-int-unspecified certificate revoked
EOF
pass "GET /crl/*: issuers, dates, entries, openssl verify -crl_check_all"

# OCSP over POST: status, reason and time of each signer, in one request.
ocsp_post() {  # ocsp_post ISSUER CAFILE CERT... -> openssl ocsp's report
    local issuer=$1 cafile=$2 args=()
    shift 2
    for name in "$@"; do args+=(-cert "$pki/$name.pem"); done
    openssl ocsp -url "$base/ocsp" -issuer "$pki/$issuer.pem" -CAfile "$pki/$cafile.pem" \
        "${args[@]}" 2>&1 || true  # the report says what failed
}
report=$(ocsp_post tsa-intermediate tsa-intermediate-chain tsa-int-good tsa-int-revoked-before \
    tsa-int-revoked-after tsa-int-compromised tsa-int-unspecified tsa-int-unlisted)
# One line per certificate: "name: status reason time", from openssl's report.
summary=$(awk '
    /\.pem: / { if (line) print line; sub(/\.pem:/, ""); line = $1 " " $2; next }
    /Reason:/ { line = line " " $2 }
    /Revocation Time:/ { sub(/.*Revocation Time: /, ""); line = line " " $0 }
    END { if (line) print line }' <<<"$report" | sed "s|^$pki/||")
expected="tsa-int-good good
tsa-int-revoked-before revoked superseded Mar  1 00:00:00 2025 GMT
tsa-int-revoked-after revoked cessationOfOperation Sep  1 00:00:00 2025 GMT
tsa-int-compromised revoked keyCompromise Sep  1 00:00:00 2025 GMT
tsa-int-unspecified revoked Sep  1 00:00:00 2025 GMT
tsa-int-unlisted unknown"
[[ "$summary" == "$expected" ]] || fail "OCSP statuses: got
$summary
from: $report"
grep -qx 'Response verify OK' <<<"$report" || fail "delegated OCSP answer does not verify: $report"
report=$(ocsp_post tsa-root tsa-root tsa-intermediate)
if ! grep -q 'tsa-intermediate.pem: good' <<<"$report" ||
    ! grep -qx 'Response verify OK' <<<"$report"; then
    fail "root's OCSP answer for the intermediate: $report"
fi
pass "POST /ocsp: good, revoked (reasons, times), unknown; delegated and root-signed answers"

# OCSP over GET (RFC 6960 appendix A.1): url-encoded base64 of the DER request.
openssl ocsp -issuer "$pki/tsa-intermediate.pem" -cert "$pki/tsa-int-revoked-before.pem" \
    -no_nonce -reqout "$tmp/get.req" 2>/dev/null
encoded=$(python3 -c 'import base64, sys, urllib.parse
print(urllib.parse.quote(base64.b64encode(open(sys.argv[1], "rb").read()).decode(), safe=""))' \
    "$tmp/get.req")
[[ $(fetch "$tmp/get.resp" "$base/ocsp/$encoded") == 200 ]] || fail "GET /ocsp/..."
report=$(openssl ocsp -respin "$tmp/get.resp" -issuer "$pki/tsa-intermediate.pem" \
    -cert "$pki/tsa-int-revoked-before.pem" -CAfile "$pki/tsa-intermediate-chain.pem" 2>&1)
grep -q 'tsa-int-revoked-before.pem: revoked' <<<"$report" || fail "GET /ocsp answer: $report"
pass "GET /ocsp/<base64>"

# Fault modes.
mode() { [[ $(curl_ "$base/control/$1") == ok ]] || fail "control/$1"; }
mode ocsp/ocsp_not_delegated
[[ $(curl_ "$base/control") == "ok ok ocsp_not_delegated" ]] || fail "modes after control/ocsp/..."
report=$(ocsp_post tsa-intermediate tsa-intermediate-chain tsa-int-good)
grep -q 'Response Verify Failure' <<<"$report" || fail "not-delegated answer verified: $report"
openssl ocsp -respin <(curl_ --data-binary @"$tmp/get.req" "$base/ocsp") -resp_text -noverify \
    2>/dev/null | grep -q 'Responder Id: .*CN = qeb Test OCSP Not Delegated' ||
    fail "not-delegated answer has another responder"
mode ocsp/ocsp_try_later
report=$(ocsp_post tsa-intermediate tsa-intermediate-chain tsa-int-good)
grep -q 'Responder Error: trylater (3)' <<<"$report" || fail "tryLater: $report"
mode ocsp/ocsp_stale
openssl ocsp -respin <(curl_ --data-binary @"$tmp/get.req" "$base/ocsp") -resp_text -noverify \
    2>/dev/null | grep -q 'Produced At: May  1 00:00:00 2025 GMT' || fail "stale OCSP answer"
mode ocsp/ocsp_other_cert
report=$(ocsp_post tsa-intermediate tsa-intermediate-chain tsa-int-revoked-before)
grep -q 'tsa-int-revoked-before.pem: ERROR: No Status found' <<<"$report" ||
    fail "ocsp_other_cert answered about the certificate asked about: $report"
openssl ocsp -respin <(curl_ --data-binary @"$tmp/get.req" "$base/ocsp") -resp_text -noverify \
    2>/dev/null | grep -q "Serial Number: $(serial tsa-int-good)" || fail "ocsp_other_cert serial"
mode crl/not_found
[[ $(status_of "$base/crl/intermediate.crl") == 404 ]] || fail "crl/not_found"
[[ $(status_of "$base/ca/intermediate.der") == 200 ]] || fail "crl/not_found changed /ca"
mode http500
[[ $(status_of "$base/ca/intermediate.der") == 500 ]] || fail "http500"
[[ $(status_of --data-binary @"$tmp/get.req" "$base/ocsp") == 500 ]] || fail "http500 ocsp"
[[ $(status_of "$base/control/crl/ocsp_try_later") == 404 ]] || fail "OCSP mode for CRLs"
mode ok
pass "modes ocsp_not_delegated, ocsp_try_later, ocsp_stale, ocsp_other_cert, crl/not_found, http500"

# The request log names each URL fetched, with the mode it was answered in.
for line in "GET /crl/intermediate.crl ok" "GET /ca/root.der ok" "POST /ocsp ok" \
    "GET /ocsp/$encoded ok" "POST /ocsp ocsp_try_later" "GET /crl/intermediate.crl not_found" \
    "GET /ca/intermediate.der http500"; do
    grep -qxF -- "$line" "$tmp/log/requests.log" || fail "requests.log lacks '$line'"
done
cmp -s "$tmp/log/last_request.body" "$tmp/get.req" || fail "last_request.body"
pass "requests.log"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[[ $status == 0 ]] || fail "server exit status $status after SIGTERM"
pass "clean SIGTERM exit"
echo "revocation selftest passed"
