#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test. The results go to
# <build dir>/ctest-junit.xml as well (JUnit), where CI checks that no test was skipped.
# Usage: scripts/test.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

scripts/install-deps.sh
cmake -S . -B "$build_dir" -DQEB_WARNINGS_AS_ERRORS=ON
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --output-junit ctest-junit.xml
