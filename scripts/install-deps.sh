#!/usr/bin/env bash
# Installs, with apt-get, whichever of the Debian 12 packages this project needs are missing.
# Usage: scripts/install-deps.sh [--run-only] [extra package...]
#   --run-only  only what building the program (without its tests) and running it with the
#               loopback TSA need: no test framework, clang or lint tools
set -euo pipefail

run_only=false
if [ "${1:-}" = "--run-only" ]; then
  run_only=true
  shift
fi

packages=(
  g++ cmake make pkgconf
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  openssl ca-certificates libcurl4
  python3
)
if ! $run_only; then
  packages+=(
    googletest libgtest-dev
    python3-cryptography curl python3-jsonschema
    clang libclang-rt-14-dev clang-format clang-tidy
  )
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
