#!/usr/bin/env bash
# Makes throw-away test PKI material for the loopback RFC 3161 time-stamp
# authority: a time-stamping root CA and its TSA signing certificate, a TSA
# signing certificate that has expired, a separate TLS CA and its HTTPS server
# certificate, and an `openssl ts` configuration. Everything is written to
# OUTDIR, overwriting older files. All keys are unencrypted EC P-256 keys: test
# material only.
#
# The second form adds one more TSA signing certificate NAME.pem (key NAME.key)
# under the time-stamping root of a PKI made by the first, valid from NOT_BEFORE
# to NOT_AFTER (UTC, YYYYMMDDHHMMSSZ): a signer that expires, or expired, at a
# chosen time.
#
# The third form adds, to a PKI made by the first, an intermediate CA under the
# time-stamping root and TSA signers under it, some of them revoked at chosen
# times for chosen reasons, with CRLs, OCSP responder certificates and the files
# that loopback_revocation.py serves: every certificate points at BASE_URL
# (http://127.0.0.1:PORT) for its issuer's CRL, OCSP responder and certificate.
# README.md beside this script lists the files and the timeline.
#
# usage: make_pki.sh OUTDIR
#        make_pki.sh OUTDIR --signer NAME NOT_BEFORE NOT_AFTER
#        make_pki.sh OUTDIR --revocation BASE_URL
set -euo pipefail

if [[ $# -ne 1 && ! ( $# -eq 5 && $2 == --signer ) && ! ( $# -eq 3 && $2 == --revocation ) ]]; then
    echo "usage: $0 OUTDIR" >&2
    echo "       $0 OUTDIR --signer NAME NOT_BEFORE NOT_AFTER" >&2
    echo "       $0 OUTDIR --revocation BASE_URL" >&2
    exit 2
fi
mkdir -p "$1"
OUT=$(cd "$1" && pwd)
umask 077
# Several test processes may add signers to one PKI and take tokens under it at the same time:
# this script rewrites OUTDIR's extension file and certificate database, and `openssl ts -reply`
# its serial file. Each holds OUTDIR/.lock while it does (loopback_tsa.py and the C++ token
# helpers too), so the tests that share a PKI run in parallel.
exec 9>"$OUT/.lock"
flock 9

ext="$OUT/extensions.cnf"
cat >"$ext" <<'EOF'
[ root_ca ]
basicConstraints       = critical, CA:true
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash

[ tsa_signer ]
basicConstraints       = critical, CA:false
# A time-stamping certificate must carry exactly one, critical EKU
# (RFC 3161 section 2.3); OpenSSL refuses to sign or verify otherwise.
extendedKeyUsage       = critical, timeStamping
keyUsage               = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ tls_server ]
basicConstraints       = critical, CA:false
extendedKeyUsage       = serverAuth
keyUsage               = critical, digitalSignature
subjectAltName         = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
EOF

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

# `openssl x509 -req` of OpenSSL 3.0 cannot set a certificate's start date;
# `openssl ca` can, and needs this small database for it (also to revoke and to
# make CRLs: `openssl ca -revoke`, `openssl ca -gencrl`).
# ca_config DIR: (re)writes DIR/ca.cnf for the database in DIR, keeping its index.
ca_config() {
    mkdir -p "$1/certs"
    [[ -f $1/index.txt ]] || : >"$1/index.txt"
    [[ -f $1/crlnumber ]] || echo 1000 >"$1/crlnumber"
    cat >"$1/ca.cnf" <<EOF
[ ca ]
default_ca     = dated
[ dated ]
dir            = $1
database       = \$dir/index.txt
new_certs_dir  = \$dir/certs
crlnumber      = \$dir/crlnumber
crl_extensions = crl_extensions
rand_serial    = yes
default_md     = sha256
policy         = any_name
unique_subject = no
email_in_dn    = no
[ any_name ]
organizationName = optional
commonName       = supplied
[ crl_extensions ]
authorityKeyIdentifier = keyid:always
EOF
}
# ca_database DIR: an empty database in DIR.
ca_database() {
    rm -f "$1/index.txt" "$1/crlnumber"
    ca_config "$1"
}
ca_cnf="$OUT/ca/ca.cnf"  # the database that issue_dated uses

# issue_dated NAME SUBJECT NOT_BEFORE NOT_AFTER ISSUER EXTENSION_SECTION
# (ISSUER "self": NAME signs itself; sections of $ext, database of $ca_cnf)
issue_dated() {
    newkey "$OUT/$1.key"
    openssl req -new -key "$OUT/$1.key" -subj "$2" -out "$OUT/$1.csr"
    local issuer=(-cert "$OUT/$5.pem" -keyfile "$OUT/$5.key")
    if [[ $5 == self ]]; then issuer=(-selfsign -keyfile "$OUT/$1.key"); fi
    # `openssl ca` chats on stderr on success: show it only on failure.
    local log
    if ! log=$(openssl ca -batch -notext -config "$ca_cnf" -in "$OUT/$1.csr" \
        -startdate "$3" -enddate "$4" "${issuer[@]}" \
        -extfile "$ext" -extensions "$6" -out "$OUT/$1.pem" 2>&1); then
        echo "$log" >&2
        exit 1
    fi
    rm -f "$OUT/$1.csr"
}

if [[ $# -eq 5 ]]; then
    issue_dated "$3" "/O=qeb test/CN=qeb Test TSA $3" "$4" "$5" tsa-root tsa_signer
    chmod 644 "$OUT/$3.pem"
    exit 0
fi

if [[ $# -eq 3 ]]; then
    # shellcheck source-path=SCRIPTDIR source=revocation_pki.sh
    source "$(dirname "${BASH_SOURCE[0]}")/revocation_pki.sh"
    make_revocation_pki "${3%/}"
    exit 0
fi

# self_signed NAME SUBJECT DAYS
self_signed() {
    newkey "$OUT/$1.key"
    openssl req -new -x509 -key "$OUT/$1.key" -subj "$2" -days "$3" -sha256 \
        -set_serial "0x$(openssl rand -hex 8)" \
        -config "$ext" -extensions root_ca -out "$OUT/$1.pem"
}

# issue NAME SUBJECT DAYS ISSUER EXTENSION_SECTION
issue() {
    newkey "$OUT/$1.key"
    openssl req -new -key "$OUT/$1.key" -subj "$2" -out "$OUT/$1.csr"
    # `openssl x509 -req` chats on stderr on success: show it only on failure.
    local log
    if ! log=$(openssl x509 -req -in "$OUT/$1.csr" -days "$3" -sha256 \
        -CA "$OUT/$4.pem" -CAkey "$OUT/$4.key" \
        -set_serial "0x$(openssl rand -hex 8)" \
        -extfile "$ext" -extensions "$5" -out "$OUT/$1.pem" 2>&1); then
        echo "$log" >&2
        exit 1
    fi
    rm -f "$OUT/$1.csr"
}

# The time-stamping root is valid from 2000 on, so that a token can be checked
# at the time it was signed (openssl ts -verify -attime) as far back as that.
ca_database "$OUT/ca"
issue_dated tsa-root "/O=qeb test/CN=qeb Test Time-Stamping Root CA" 20000101000000Z \
    "$(date -u -d '+3650 days' +%Y%m%d%H%M%SZ)" self root_ca
issue tsa "/O=qeb test/CN=qeb Test TSA" 1825 tsa-root tsa_signer
# A TSA signing certificate of 2020 that expired on 2021-01-01: its tokens
# fail the check at the current time and hold at their own time.
issue_dated tsa-expired "/O=qeb test/CN=qeb Test Expired TSA" 20200101000000Z 20210101000000Z \
    tsa-root tsa_signer
# A second time-stamping hierarchy that nobody trusts: tokens it signs are well formed and
# granted, but chain to another root.
self_signed rogue-root "/O=qeb test/CN=qeb Test Rogue Time-Stamping Root CA" 3650
issue rogue-tsa "/O=qeb test/CN=qeb Test Rogue TSA" 1825 rogue-root tsa_signer
self_signed tls-ca "/O=qeb test/CN=qeb Test TLS CA" 3650
issue tls-server "/O=qeb test/CN=localhost" 1825 tls-ca tls_server

# Certificates added to a token next to the signer certificate when the
# request sets certReq.
cp "$OUT/tsa-root.pem" "$OUT/tsa-extra-certs.pem"
echo 01 >"$OUT/tsaserial"

cat >"$OUT/ts.cnf" <<EOF
# openssl ts -reply -config ts.cnf -section tsa_config1 ...
[ tsa ]
default_tsa = tsa_config1

[ tsa_config1 ]
dir                    = $OUT
serial                 = \$dir/tsaserial
crypto_device          = builtin
signer_cert            = \$dir/tsa.pem
signer_key             = \$dir/tsa.key
certs                  = \$dir/tsa-extra-certs.pem
signer_digest          = sha256
default_policy         = 1.2.3.4.1
other_policies         = 1.2.3.4.5, 1.2.3.4.6
digests                = sha256, sha384, sha512
accuracy               = secs:1, millisecs:500, microsecs:100
clock_precision_digits = 0
ordering               = no
tsa_name               = yes
ess_cert_id_chain      = no
ess_cert_id_alg        = sha256
EOF

chmod 644 "$OUT"/*.pem "$OUT/ts.cnf"
