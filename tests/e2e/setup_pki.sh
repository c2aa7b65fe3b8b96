#!/usr/bin/env bash
# Makes the PKI that the test build of the program is compiled against: the loopback TSA's TLS CA
# in E2E_DIR/pki, and its token root as E2E_DIR/trust/freetsa-root.pem beside the executable.
set -euo pipefail
e2e_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$e2e_dir/pki" "$e2e_dir/trust"
bash "$here/../tsa_server/make_pki.sh" "$e2e_dir/pki"
cp "$e2e_dir/pki/tsa-root.pem" "$e2e_dir/trust/freetsa-root.pem"
