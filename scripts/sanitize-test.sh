#!/usr/bin/env bash
# Builds everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer (any report ends
# the process with a failure) and runs the whole test suite, end-to-end tests included. The results
# go to <build dir>/ctest-junit.xml as well (JUnit). Debug information is line tables only, all
# that the sanitizers' stack traces use. A unity build: the sources are compiled in batches of
# eight, which instantiate and instrument the templates of the standard library, nlohmann/json and
# GoogleTest once per batch instead of once per file (a third of the compile time; the clang suite
# compiles each file on its own). (The fuzz targets keep a build of their own: in a build that held
# both, with libFuzzer's instrumentation, the program run under faketime deadlocked at start-up,
# libfaketime's dlsym allocating while ASan's allocator asked libfaketime for the time.)
# With --build-only it configures and builds but runs no test.
# Usage: scripts/sanitize-test.sh [--build-only] [build dir]   (default: build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
build_dir=${1:-build-asan}

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DQEB_SANITIZE=ON -DQEB_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON
source scripts/build-jobs.sh
cmake --build "$build_dir" "${build_jobs[@]}"
if $build_only; then
  exit 0
fi
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
# Twice as many tests as cores, as scripts/test.sh runs them.
ctest --test-dir "$build_dir" --output-on-failure -j "$((2 * $(nproc)))" --output-junit ctest-junit.xml
