#!/usr/bin/env bash
# Installs what is missing, then builds with warnings as errors and runs every test, twice: with
# g++ in <build dir> and with clang in <build dir>-clang, since both compilers must build the
# code. The results go to ctest-junit.xml in each build directory as well (JUnit), where CI
# checks that no test was skipped.
# Usage: scripts/test.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

scripts/install-deps.sh
run_suite() {  # build dir, C compiler, C++ compiler
  CC=$2 CXX=$3 cmake -S . -B "$1" -DQEB_WARNINGS_AS_ERRORS=ON
  cmake --build "$1" -j "$(nproc)"
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" --output-junit ctest-junit.xml
}
run_suite "$build_dir" gcc g++
run_suite "$build_dir-clang" clang clang++
