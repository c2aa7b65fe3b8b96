#!/usr/bin/env bash
# Installs, with apt-get, whichever of the Debian 12 packages this project needs are missing.
# Usage: scripts/install-deps.sh [--build | --run-only] [extra package...]
#   --build     only what building, installing and running the program needs (the compiler,
#               CMake, the libraries' headers, openssl and the CA certificates): no test, lint or
#               fuzz tools
#   --run-only  that and python3, which runs the loopback TSA of the demo
# With QEB_DEPS_INSTALLED=1 in the environment it does nothing: .ci/run installs everything its
# steps need once, at its start, and sets it for the scripts it runs.
set -euo pipefail

if [ "${QEB_DEPS_INSTALLED:-}" = 1 ]; then
  exit 0
fi

packages=(
  g++ cmake make pkgconf
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev
  openssl ca-certificates libcurl4 libsqlite3-0
)
if [ "${1:-}" = --build ]; then
  shift
elif [ "${1:-}" = --run-only ]; then
  shift
  packages+=(python3)
else
  packages+=(
    googletest libgtest-dev
    python3 python3-cryptography curl python3-jsonschema jq faketime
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
