#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) and runs each for a bounded time over
# its seed corpus in tests/fuzz/corpus/. New inputs go to <build dir>/tests/fuzz/corpus/.
# Usage: scripts/fuzz.sh [seconds per target] [build dir]   (defaults: 15, build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
build_dir=${2:-build-fuzz}

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DQEB_FUZZ=ON -DQEB_BUILD_TESTS=OFF \
  -DQEB_WARNINGS_AS_ERRORS=ON -DQEB_FUZZ_SECONDS="$seconds"
cmake --build "$build_dir" -j "$(nproc)" --target fuzz-run
