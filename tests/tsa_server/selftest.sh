#!/usr/bin/env bash
# Self-test of the loopback TSA: fresh PKI, server on a free port, a few
# requests with curl, then the server is stopped and everything removed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
server_pid=""
hung=""

cleanup() {
    if [[ -n "$hung" ]]; then kill "$hung" 2>/dev/null || true; fi
    if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [[ -f "$tmp/server.err" ]] && sed 's/^/  server: /' "$tmp/server.err" >&2; exit 1; }
pass() { echo "ok - $*"; }

"$here/make_pki.sh" "$tmp/pki"
pki="$tmp/pki"
pass "make_pki.sh"

echo "document to time-stamp" >"$tmp/doc.txt"
openssl ts -query -data "$tmp/doc.txt" -sha256 -cert -out "$tmp/q.tsq" 2>/dev/null

if ! command -v curl >/dev/null; then
    echo "SKIP: curl not found, HTTPS checks not run"
    exit 0
fi

python3 "$here/loopback_tsa.py" --pki "$pki" --port 0 --log "$tmp/log" \
    >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
for _ in $(seq 50); do
    grep -q '^READY ' "$tmp/server.out" 2>/dev/null && break
    sleep 0.1
done
read -r word port <"$tmp/server.out" || true
[[ "${word:-}" == READY && "$port" =~ ^[0-9]+$ ]] || fail "no READY line"
url="https://localhost:$port"
pass "server READY on port $port"

curl_() { curl -sS --cacert "$pki/tls-ca.pem" --max-time 10 "$@"; }
post() {  # post OUTFILE [curl options] -> prints the HTTP status
    local out=$1; shift
    curl_ -o "$out" -w '%{http_code}' -H 'Content-Type: application/timestamp-query' \
        --data-binary @"$tmp/q.tsq" "$@" "$url/tsr"
}
verify() {  # verify REPLYFILE
    openssl ts -verify -in "$1" -queryfile "$tmp/q.tsq" -CAfile "$pki/tsa-root.pem" 2>&1 \
        | grep -q '^Verification: OK'
}

# ok: a granted reply that verifies against the time-stamping root.
[[ $(post "$tmp/r.tsr") == 200 ]] || fail "ok mode status"
openssl ts -reply -in "$tmp/r.tsr" -text 2>/dev/null | grep -q '^Status: Granted\.' || fail "status not Granted"
verify "$tmp/r.tsr" || fail "reply does not verify"
openssl ts -reply -in "$tmp/r.tsr" -token_out -out "$tmp/tok.der" 2>/dev/null
openssl ts -verify -token_in -in "$tmp/tok.der" -queryfile "$tmp/q.tsq" -CAfile "$pki/tsa-root.pem" 2>&1 \
    | grep -q '^Verification: OK' || fail "token alone does not verify"
pass "ok mode: Granted, verifies as reply and as token"

# Logs of the last request.
cmp -s "$tmp/log/last_request.body" "$tmp/q.tsq" || fail "last_request.body differs from the query"
python3 - "$tmp/log/last_request.json" <<'EOF' || fail "last_request.json"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["method"] == "POST" and d["path"] == "/tsr", d
assert d["headers"]["content-type"] == "application/timestamp-query", d
assert d["headers"]["host"].startswith("localhost:"), d
EOF
grep -qx 'POST /tsr ok' "$tmp/log/requests.log" || fail "requests.log"
pass "request logs"

# Control endpoint.
[[ $(curl_ "$url/control") == ok ]] || fail "initial mode is not ok"
[[ $(curl_ "$url/control/http503") == ok ]] || fail "switch to http503"
[[ $(curl_ "$url/control") == http503 ]] || fail "mode not switched"
[[ $(curl_ -o /dev/null -w '%{http_code}' "$url/control/no_such_mode") == 404 ]] || fail "unknown mode not 404"
[[ $(post /dev/null) == 503 ]] || fail "http503 mode status"
pass "control endpoint, http503"

# gzip: Content-Encoding gzip, decoded by curl into a valid reply.
curl_ "$url/control/gzip" >/dev/null
[[ $(post "$tmp/g.tsr" --compressed -D "$tmp/g.head") == 200 ]] || fail "gzip status"
grep -qi '^content-encoding: gzip' "$tmp/g.head" || fail "no Content-Encoding: gzip"
verify "$tmp/g.tsr" || fail "gzip reply does not verify"
pass "gzip mode"

# A hung connection blocks neither other clients nor shutdown.
curl_ "$url/control/hang" >/dev/null
curl_ --max-time 20 -o /dev/null --data-binary @"$tmp/q.tsq" "$url/tsr" 2>/dev/null &
hung=$!
sleep 0.5
[[ $(curl_ --max-time 3 "$url/control") == hang ]] || fail "server blocked by a hung connection"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[[ $status == 0 ]] || fail "server exit status $status after SIGTERM"
wait "$hung" 2>/dev/null || true
pass "hang mode, clean SIGTERM exit"

echo "selftest passed"
