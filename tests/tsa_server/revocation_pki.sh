# shellcheck shell=bash
# shellcheck disable=SC2034  # ext and ca_cnf are read by make_pki.sh's issue_dated
# The revocation part of the test PKI: sourced by make_pki.sh for its form
#     make_pki.sh OUTDIR --revocation BASE_URL
# on an OUTDIR made by its first form (it uses that form's tsa-root and its
# database in OUTDIR/ca). It needs make_pki.sh's OUT, newkey, issue_dated,
# ca_config, ca_database and ca_cnf.
#
# Timeline (all UTC; README.md has the table of files):
#   genTime the tests sign their tokens at   2025-06-01T00:00:00Z
#   tsa-int-revoked-before revoked           2025-03-01T00:00:00Z  superseded
#   tsa-int-revoked-after revoked            2025-09-01T00:00:00Z  cessationOfOperation
#   tsa-int-compromised revoked              2025-09-01T00:00:00Z  keyCompromise,
#                                            invalidity date 2025-05-01T00:00:00Z
#   tsa-int-unspecified revoked              2025-09-01T00:00:00Z  no reason code
# `openssl ca -revoke` stamps a revocation with the current time, so each
# revocation runs under faketime with its clock frozen at the chosen time. CRLs
# take their lastUpdate and nextUpdate from `openssl ca -gencrl -crl_lastupdate
# -crl_nextupdate` (OpenSSL 3.0 has both); OCSP answers are made at request time.

readonly revoked_before_time="2025-03-01 00:00:00"
readonly revoked_after_time="2025-09-01 00:00:00"
readonly compromise_time=20250501000000Z
readonly signers_not_before=20240101000000Z

# in_ca DATABASE_DIR ISSUER COMMAND...: runs `openssl ca` on that database as ISSUER, quiet on
# success ("openssl ca" chats on stderr).
in_ca() {
    local db=$1 issuer=$2 log
    shift 2
    if ! log=$(openssl ca -batch -config "$db/ca.cnf" -cert "$OUT/$issuer.pem" \
        -keyfile "$OUT/$issuer.key" "$@" 2>&1); then
        echo "$log" >&2
        exit 1
    fi
}

# revoke_at DATABASE_DIR ISSUER "YYYY-MM-DD hh:mm:ss" CERT [openssl ca revocation options]
revoke_at() {
    local db=$1 issuer=$2 at=$3 cert=$4 log
    shift 4
    # A frozen clock (no "@"): the revocation date is exactly the chosen second.
    if ! log=$(TZ=UTC faketime -f "$at" openssl ca -batch -config "$db/ca.cnf" \
        -cert "$OUT/$issuer.pem" -keyfile "$OUT/$issuer.key" -revoke "$OUT/$cert.pem" "$@" 2>&1); then
        echo "$log" >&2
        exit 1
    fi
}

# crl DATABASE_DIR ISSUER NAME LAST_UPDATE NEXT_UPDATE: served/crl/NAME.crl (DER)
crl() {
    in_ca "$1" "$2" -gencrl -crl_lastupdate "$4" -crl_nextupdate "$5" -out "$OUT/$3.crl.pem"
    openssl crl -in "$OUT/$3.crl.pem" -outform DER -out "$served/crl/$3.crl"
    rm -f "$OUT/$3.crl.pem"
}

now_plus() { date -u -d "+$1 days" +%Y%m%d%H%M%SZ; }
serial_of() { openssl x509 -in "$OUT/$1.pem" -noout -serial | cut -d= -f2; }

make_revocation_pki() {
    local base=$1
    if [[ ! $base =~ ^http://[^/?#]+(/[^?#]*)?$ ]]; then
        echo "BASE_URL must be an http:// URL without query or fragment: $base" >&2
        exit 2
    fi
    if [[ ! -f $OUT/tsa-root.pem || ! -f $OUT/ca/index.txt ]]; then
        echo "$OUT holds no PKI made by: make_pki.sh OUTDIR" >&2
        exit 2
    fi
    served="$OUT/revocation"
    rm -rf "$served" "$OUT/intermediate-ca" "$OUT/other-ca-db"
    mkdir -p "$served/crl" "$served/ca"

    local now
    now=$(date -u +%Y%m%d%H%M%SZ)

    ext="$OUT/revocation-extensions.cnf"
    cat >"$ext" <<EOF
[ root_ca ]
basicConstraints       = critical, CA:true
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash

[ intermediate_ca ]
basicConstraints       = critical, CA:true, pathlen:0
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
crlDistributionPoints  = URI:$base/crl/root.crl
authorityInfoAccess    = OCSP;URI:$base/ocsp, caIssuers;URI:$base/ca/root.der

[ tsa_signer ]
basicConstraints       = critical, CA:false
extendedKeyUsage       = critical, timeStamping
keyUsage               = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
crlDistributionPoints  = URI:$base/crl/intermediate.crl
authorityInfoAccess    = OCSP;URI:$base/ocsp, caIssuers;URI:$base/ca/intermediate.der

# A delegated OCSP responder (RFC 6960 section 4.2.2.2): issued by the CA whose
# certificates it answers for, EKU id-kp-OCSPSigning, and id-pkix-ocsp-nocheck
# (section 4.2.2.2.1) so that nobody asks about the responder itself.
[ ocsp_responder ]
basicConstraints       = critical, CA:false
extendedKeyUsage       = OCSPSigning
keyUsage               = critical, digitalSignature
noCheck                = ignored
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

# Issued by the same CA, without id-kp-OCSPSigning: its answers must not count.
[ ocsp_not_delegated ]
basicConstraints       = critical, CA:false
keyUsage               = critical, digitalSignature
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
EOF

    # The intermediate, in the root's database (OUTDIR/ca).
    ca_config "$OUT/ca"
    ca_cnf="$OUT/ca/ca.cnf"
    issue_dated tsa-intermediate "/O=qeb test/CN=qeb Test TSA Intermediate CA" 20230101000000Z \
        "$(now_plus 3000)" tsa-root intermediate_ca

    # Everything under the intermediate, in its own database.
    local int_db="$OUT/intermediate-ca"
    ca_database "$int_db"
    ca_cnf="$int_db/ca.cnf"
    local not_after name
    not_after=$(now_plus 1825)
    for name in good revoked-before revoked-after compromised unspecified unlisted; do
        issue_dated "tsa-int-$name" "/O=qeb test/CN=qeb Test TSA $name" "$signers_not_before" \
            "$not_after" tsa-intermediate tsa_signer
    done
    issue_dated ocsp-responder "/O=qeb test/CN=qeb Test OCSP Responder" "$signers_not_before" \
        "$not_after" tsa-intermediate ocsp_responder
    issue_dated ocsp-not-delegated "/O=qeb test/CN=qeb Test OCSP Not Delegated" \
        "$signers_not_before" "$not_after" tsa-intermediate ocsp_not_delegated
    # tsa-int-unlisted is a genuine certificate of the intermediate that its database (and so
    # its OCSP responder) does not know: OCSP answers "unknown" for it.
    local unlisted_serial
    unlisted_serial=$(serial_of tsa-int-unlisted)
    grep -v -i -P "\t${unlisted_serial}\t" "$int_db/index.txt" >"$int_db/index.txt.new" || true
    mv "$int_db/index.txt.new" "$int_db/index.txt"

    revoke_at "$int_db" tsa-intermediate "$revoked_before_time" tsa-int-revoked-before \
        -crl_reason superseded
    # Made before genTime: lists only tsa-int-revoked-before.
    crl "$int_db" tsa-intermediate intermediate-before-gentime 20250501000000Z 20250531000000Z
    revoke_at "$int_db" tsa-intermediate "$revoked_after_time" tsa-int-revoked-after \
        -crl_reason cessationOfOperation
    revoke_at "$int_db" tsa-intermediate "$revoked_after_time" tsa-int-compromised \
        -crl_compromise "$compromise_time"
    revoke_at "$int_db" tsa-intermediate "$revoked_after_time" tsa-int-unspecified
    crl "$int_db" tsa-intermediate intermediate "$now" "$(now_plus 30)"
    crl "$OUT/ca" tsa-root root "$now" "$(now_plus 30)"

    # An unrelated CA whose CRL names tsa-int-good's serial as revoked (keyCompromise): a CRL
    # of another issuer, which must not count for the intermediate's certificates.
    local other_db="$OUT/other-ca-db"
    ca_database "$other_db"
    ca_cnf="$other_db/ca.cnf"
    issue_dated other-ca "/O=qeb test/CN=qeb Test Unrelated CA" 20230101000000Z "$(now_plus 3000)" \
        self root_ca
    revoke_at "$other_db" other-ca "$revoked_before_time" tsa-int-good \
        -crl_compromise "$compromise_time"
    crl "$other_db" other-ca other-ca "$now" "$(now_plus 30)"

    openssl x509 -in "$OUT/tsa-root.pem" -outform DER -out "$served/ca/root.der"
    openssl x509 -in "$OUT/tsa-intermediate.pem" -outform DER -out "$served/ca/intermediate.der"
    cat "$OUT/tsa-intermediate.pem" "$OUT/tsa-root.pem" >"$OUT/tsa-intermediate-chain.pem"

    # What loopback_revocation.py answers OCSP requests with, one responder per issuing CA:
    # the intermediate's answers come from its delegated responder, the root's from the root.
    # other_serial: a certificate the CA's database lists as good, which mode ocsp_other_cert
    # answers about instead of the one asked about.
    cat >"$served/ocsp.json" <<EOF
{
 "responders": [
  {"ca": "$OUT/tsa-intermediate.pem", "index": "$int_db/index.txt",
   "signer": "$OUT/ocsp-responder.pem", "key": "$OUT/ocsp-responder.key",
   "not_delegated_signer": "$OUT/ocsp-not-delegated.pem",
   "not_delegated_key": "$OUT/ocsp-not-delegated.key",
   "other_serial": "$(serial_of tsa-int-good)"},
  {"ca": "$OUT/tsa-root.pem", "index": "$OUT/ca/index.txt",
   "signer": "$OUT/tsa-root.pem", "key": "$OUT/tsa-root.key",
   "not_delegated_signer": "$OUT/ocsp-not-delegated.pem",
   "not_delegated_key": "$OUT/ocsp-not-delegated.key",
   "other_serial": "$(serial_of tsa-expired)"}
 ],
 "stale_time": "2025-05-01 00:00:00"
}
EOF
    chmod 644 "$OUT"/*.pem
    chmod -R a+rX "$served"
}
