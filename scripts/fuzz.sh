#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) and runs each for a bounded time over
# its seed corpus in tests/fuzz/corpus/, as many targets at once as there are cores. New inputs go
# to <build dir>/tests/fuzz/corpus/. A build directory configured before with the fuzz targets is
# reused as it is; a fresh one is configured with the fuzz targets only, as a unity build (sources
# compiled in batches of eight; the clang suite compiles each file on its own).
# With --build-only it configures and builds the targets but runs none.
# Usage: scripts/fuzz.sh [--build-only] [seconds per target] [build dir]   (defaults: 15, build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
seconds=${1:-15}
build_dir=${2:-build-fuzz}

scripts/install-deps.sh
if [ -f "$build_dir/CMakeCache.txt" ]; then
  if ! grep -qx 'QEB_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    echo "$build_dir is not configured with the fuzz targets (QEB_FUZZ=ON)" >&2
    exit 1
  fi
  cmake -B "$build_dir" -DQEB_FUZZ_SECONDS="$seconds" >/dev/null
else
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DQEB_FUZZ=ON -DQEB_BUILD_TESTS=OFF \
    -DQEB_WARNINGS_AS_ERRORS=ON -DQEB_FUZZ_SECONDS="$seconds" -DCMAKE_UNITY_BUILD=ON
fi
if $build_only; then
  source scripts/build-jobs.sh
  cmake --build "$build_dir" "${build_jobs[@]}"
  exit 0
fi
cmake --build "$build_dir" -j "$(nproc)" --target fuzz-run
