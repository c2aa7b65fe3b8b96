#!/usr/bin/env bash
# Makes the throw-away PKI of the revocation tests, with every event at a chosen time (libfaketime
# sets the clock of each `openssl` run that records one):
#
#   root                self-signed, 2000-01-01 .. 2040-01-01
#   tsa-ca              intermediate under root, 2000-01-01 .. 2035-01-01
#   tsa-*               time-stamp signers under tsa-ca (one shared key, leaf.key); tsa-brief is
#                       valid 2021-01-01 .. 2022-01-01, the others 2020-01-01 .. 2030-01-01
#   ocsp-responder      delegated OCSP responder under tsa-ca (EKU id-kp-OCSPSigning)
#   ocsp-no-eku         under tsa-ca without that EKU (not a delegated responder)
#   ocsp-root-issued    with that EKU, but issued by root (a delegate of root, not of tsa-ca)
#   tsa-good-twin       under tsa-ca with tsa-good's serial number and another key (a misissue)
#   impostor-ca         self-signed, with tsa-ca's subject and another key
#   rogue-root, rogue-tsa  a second hierarchy that nobody trusts
#
# Revocations of tsa-* (reason as `openssl ca -crl_reason` spells it, or none):
#   2021-03-01T12:00:00Z (before genTime): kc-before keyCompromise, sup-before superseded,
#                                          cess-before cessationOfOperation, none-before (none)
#   2022-03-01T12:00:00Z (after genTime):  kc-after keyCompromise, sup-after superseded,
#                                          cess-after cessationOfOperation, none-after (none),
#                                          cac-after CACompromise, unspec-after unspecified
# The tokens of the tests carry genTime 2021-06-01T00:00:00Z.
#
# Written to OUTDIR (DER unless named .pem):
#   crl/tsa-ca-old.der      by tsa-ca, lastUpdate 2021-04-01, nextUpdate +30 days
#   crl/tsa-ca-mid.der      by tsa-ca, lastUpdate 2021-09-01, nextUpdate +30 days
#   crl/tsa-ca-current.der  by tsa-ca, lastUpdate 2023-01-01, nextUpdate 2023-01-31
#   crl/root-current.der    by root,   lastUpdate 2023-01-01, nextUpdate 2023-01-21
#   crl/impostor.der        by impostor-ca (tsa-ca's name, another key), 2023-01-01
#   crl/rogue.der           by rogue-root, 2023-01-01
#   ocsp/NAME.der           for tsa-NAME by ocsp-responder, SHA-1 CertID, 2023-01-01,
#                           nextUpdate 2023-01-08
#   ocsp/good-sha256.der    the same for tsa-good with a SHA-256 CertID
#   ocsp/good-by-issuer.der        signed by tsa-ca itself
#   ocsp/good-no-eku.der           signed by ocsp-no-eku
#   ocsp/good-root-issued.der      signed by ocsp-root-issued
#   ocsp/good-old.der              by ocsp-responder, 2021-04-01 (before genTime)
#   ocsp/kc-after-mid.der          for tsa-kc-after by ocsp-responder, 2021-09-01 (good then)
#   ocsp/rogue.der                 for rogue-tsa by rogue-root, 2023-01-01
#   ocsp/tsa-ca-by-sub-responder.der  for tsa-ca (issued by root) by tsa-ca's own delegate
#   complete                       written last, once all the rest is there
#
# usage: make_evidence_pki.sh OUTDIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
mkdir -p "$1"
OUT=$(cd "$1" && pwd)
umask 077
export TZ=UTC
mkdir -p "$OUT/crl" "$OUT/ocsp"
# Written last: the tests make the PKI themselves unless they find it.
rm -f "$OUT/complete"

# Runs a command and shows its chatter only when it fails.
quiet() {
    local log
    if ! log=$("$@" 2>&1); then
        echo "failed: $*" >&2
        echo "$log" >&2
        exit 1
    fi
}

# at "YYYY-MM-DD hh:mm:ss" COMMAND...: the command with the clock stopped at that instant (an
# absolute libfaketime time, which does not run on).
at() {
    local when=$1
    shift
    quiet faketime -f "$when" "$@"
}

ext="$OUT/extensions.cnf"
cat >"$ext" <<'EOF'
[ root_ca ]
basicConstraints       = critical, CA:true
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash

[ sub_ca ]
basicConstraints       = critical, CA:true
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ tsa_signer ]
basicConstraints       = critical, CA:false
extendedKeyUsage       = critical, timeStamping
keyUsage               = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ ocsp_responder ]
basicConstraints       = critical, CA:false
extendedKeyUsage       = OCSPSigning
keyUsage               = critical, digitalSignature
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ plain_signer ]
basicConstraints       = critical, CA:false
keyUsage               = critical, digitalSignature
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
EOF

newkey() { quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

# ca_database CA: the `openssl ca` database of the certificate authority CA.
ca_database() {
    mkdir -p "$OUT/db-$1/certs"
    : >"$OUT/db-$1/index.txt"
    echo 1000 >"$OUT/db-$1/crlnumber"
    cat >"$OUT/db-$1/ca.cnf" <<EOF
[ ca ]
default_ca     = dated
[ dated ]
dir            = $OUT/db-$1
database       = \$dir/index.txt
new_certs_dir  = \$dir/certs
crlnumber      = \$dir/crlnumber
certificate    = $OUT/$1.pem
private_key    = $OUT/$1.key
rand_serial    = yes
default_md     = sha256
policy         = any_name
unique_subject = no
email_in_dn    = no
[ any_name ]
organizationName = optional
commonName       = supplied
EOF
}

# issue NAME CN NOT_BEFORE NOT_AFTER ISSUER EXTENSIONS KEY (ISSUER "self": NAME signs itself)
issue() {
    local key=$7
    [[ -f $key ]] || newkey "$key"
    quiet openssl req -new -key "$key" -subj "/O=qeb evidence test/CN=$2" -out "$OUT/$1.csr"
    if [[ $5 == self ]]; then
        ca_database "$1"
        [[ $key == "$OUT/$1.key" ]] || cp "$key" "$OUT/$1.key"
        quiet openssl ca -batch -notext -config "$OUT/db-$1/ca.cnf" -in "$OUT/$1.csr" \
            -startdate "$3" -enddate "$4" -selfsign -keyfile "$key" \
            -extfile "$ext" -extensions "$6" -out "$OUT/$1.pem"
    else
        quiet openssl ca -batch -notext -config "$OUT/db-$5/ca.cnf" -in "$OUT/$1.csr" \
            -startdate "$3" -enddate "$4" -extfile "$ext" -extensions "$6" -out "$OUT/$1.pem"
    fi
    rm -f "$OUT/$1.csr"
}

gencrl() {  # gencrl WHEN CA DAYS OUTFILE
    at "$1" openssl ca -config "$OUT/db-$2/ca.cnf" -gencrl -crldays "$3" -out "$OUT/crl.pem"
    quiet openssl crl -in "$OUT/crl.pem" -outform DER -out "$4"
    rm -f "$OUT/crl.pem"
}

# ocsp WHEN CA RESPONDER CERT OUTFILE [DIGEST OPTION]: offline response for CERT, issued by CA.
ocsp() {
    local when=$1 ca=$2 responder=$3 cert=$4 out=$5
    shift 5
    at "$when" openssl ocsp -index "$OUT/db-$ca/index.txt" -CA "$OUT/$ca.pem" \
        -rsigner "$OUT/$responder.pem" -rkey "$OUT/$responder.key" -ndays 7 -respout "$out" \
        "$@" -issuer "$OUT/$ca.pem" -cert "$OUT/$cert.pem"
}

issue root "qeb Evidence Test Root" 20000101000000Z 20400101000000Z self root_ca "$OUT/root.key"
issue tsa-ca "qeb Evidence Test TSA CA" 20000101000000Z 20350101000000Z root sub_ca \
    "$OUT/tsa-ca.key"
ca_database tsa-ca
newkey "$OUT/leaf.key"
for name in good kc-before sup-before cess-before none-before kc-after sup-after cess-after \
    none-after cac-after unspec-after; do
    issue "tsa-$name" "qeb Evidence Test TSA $name" 20200101000000Z 20300101000000Z tsa-ca \
        tsa_signer "$OUT/leaf.key"
    cp "$OUT/leaf.key" "$OUT/tsa-$name.key"
done
issue tsa-brief "qeb Evidence Test TSA brief" 20210101000000Z 20220101000000Z tsa-ca \
    tsa_signer "$OUT/leaf.key"
cp "$OUT/leaf.key" "$OUT/tsa-brief.key"
for name in ocsp-responder ocsp-no-eku; do
    extensions=ocsp_responder
    [[ $name == ocsp-no-eku ]] && extensions=plain_signer
    issue "$name" "qeb Evidence Test $name" 20200101000000Z 20300101000000Z tsa-ca \
        "$extensions" "$OUT/leaf.key"
    cp "$OUT/leaf.key" "$OUT/$name.key"
done
issue ocsp-root-issued "qeb Evidence Test ocsp-root-issued" 20200101000000Z 20300101000000Z root \
    ocsp_responder "$OUT/leaf.key"
cp "$OUT/leaf.key" "$OUT/ocsp-root-issued.key"

# A certificate that tsa-ca wrongly issued with tsa-good's serial number, for another key.
newkey "$OUT/tsa-good-twin.key"
quiet openssl req -new -key "$OUT/tsa-good-twin.key" \
    -subj "/O=qeb evidence test/CN=qeb Evidence Test TSA good twin" -out "$OUT/twin.csr"
serial=$(openssl x509 -in "$OUT/tsa-good.pem" -noout -serial)
at "2020-01-01 00:00:00" openssl x509 -req -in "$OUT/twin.csr" -days 3000 -sha256 \
    -CA "$OUT/tsa-ca.pem" -CAkey "$OUT/tsa-ca.key" -set_serial "0x${serial#serial=}" \
    -extfile "$ext" -extensions tsa_signer -out "$OUT/tsa-good-twin.pem"
rm -f "$OUT/twin.csr"

# An authority with tsa-ca's name and another key; and a hierarchy nobody trusts.
issue impostor-ca "qeb Evidence Test TSA CA" 20000101000000Z 20350101000000Z self root_ca \
    "$OUT/impostor-ca.key"
issue rogue-root "qeb Evidence Test Rogue Root" 20000101000000Z 20400101000000Z self root_ca \
    "$OUT/rogue-root.key"
issue rogue-tsa "qeb Evidence Test Rogue TSA" 20200101000000Z 20300101000000Z rogue-root \
    tsa_signer "$OUT/leaf.key"
cp "$OUT/leaf.key" "$OUT/rogue-tsa.key"

revoke() {  # revoke WHEN NAME [REASON]
    local reason=()
    [[ $# -eq 3 ]] && reason=(-crl_reason "$3")
    at "$1" openssl ca -config "$OUT/db-tsa-ca/ca.cnf" -revoke "$OUT/tsa-$2.pem" "${reason[@]}"
}

before="2021-03-01 12:00:00"
after="2022-03-01 12:00:00"
revoke "$before" kc-before keyCompromise
revoke "$before" sup-before superseded
revoke "$before" cess-before cessationOfOperation
revoke "$before" none-before
gencrl "2021-04-01 00:00:00" tsa-ca 30 "$OUT/crl/tsa-ca-old.der"
ocsp "2021-04-01 00:00:00" tsa-ca ocsp-responder tsa-good "$OUT/ocsp/good-old.der"
gencrl "2021-09-01 00:00:00" tsa-ca 30 "$OUT/crl/tsa-ca-mid.der"
ocsp "2021-09-01 00:00:00" tsa-ca ocsp-responder tsa-kc-after "$OUT/ocsp/kc-after-mid.der"
revoke "$after" kc-after keyCompromise
revoke "$after" sup-after superseded
revoke "$after" cess-after cessationOfOperation
revoke "$after" none-after
revoke "$after" cac-after CACompromise
revoke "$after" unspec-after unspecified

now="2023-01-01 00:00:00"
gencrl "$now" tsa-ca 30 "$OUT/crl/tsa-ca-current.der"
gencrl "$now" root 20 "$OUT/crl/root-current.der"
gencrl "$now" impostor-ca 30 "$OUT/crl/impostor.der"
gencrl "$now" rogue-root 30 "$OUT/crl/rogue.der"
for name in good kc-before sup-before cess-before none-before kc-after sup-after cess-after \
    none-after cac-after unspec-after; do
    ocsp "$now" tsa-ca ocsp-responder "tsa-$name" "$OUT/ocsp/$name.der"
done
ocsp "$now" tsa-ca ocsp-responder tsa-good "$OUT/ocsp/good-sha256.der" -sha256
ocsp "$now" tsa-ca tsa-ca tsa-good "$OUT/ocsp/good-by-issuer.der"
ocsp "$now" tsa-ca ocsp-no-eku tsa-good "$OUT/ocsp/good-no-eku.der"
ocsp "$now" tsa-ca ocsp-root-issued tsa-good "$OUT/ocsp/good-root-issued.der"
ocsp "$now" rogue-root rogue-root rogue-tsa "$OUT/ocsp/rogue.der"
ocsp "$now" root ocsp-responder tsa-ca "$OUT/ocsp/tsa-ca-by-sub-responder.der"

for name in "$OUT"/*.pem; do
    quiet openssl x509 -in "$name" -outform DER -out "${name%.pem}.der"
done
chmod -R go+rX "$OUT"
touch "$OUT/complete"
