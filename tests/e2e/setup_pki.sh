#!/usr/bin/env bash
# Makes the PKI of the loopback TSAs that the end-to-end tests start: the TLS CA in E2E_DIR/pki,
# which the tests give the program as --tsa-ca-file, and the token root as
# E2E_DIR/trust/freetsa-root.pem, which they give it as --tsa-root.
set -euo pipefail
e2e_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$e2e_dir/pki" "$e2e_dir/trust"
bash "$here/../tsa_server/make_pki.sh" "$e2e_dir/pki"
cp "$e2e_dir/pki/tsa-root.pem" "$e2e_dir/trust/freetsa-root.pem"
