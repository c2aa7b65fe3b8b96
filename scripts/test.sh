#!/usr/bin/env bash
# Installs what is missing, then builds with warnings as errors and runs every test once, with g++
# (or the compilers given). The results go to <build dir>/ctest-junit.xml as well (JUnit), where
# CI checks that no test was skipped. CI runs it a second time with clang, which must build the
# code too, and the sanitizer build and the fuzz targets besides (.ci/run).
# With --build-only it configures and builds but runs no test (.ci/run builds its trees side by
# side first and runs their tests after).
# Usage: scripts/test.sh [--build-only] [build dir [C compiler C++ compiler [CMake option...]]]
#        (default: build gcc g++ -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
build_dir=${1:-build}
c_compiler=${2:-gcc}
cxx_compiler=${3:-g++}
cmake_options=("${@:4}")
# Without options of its own: a unity build (the sources compiled in batches of eight, about half
# the compile time) without debug information (-O2 as usual, -g adds none of the instructions).
if [ ${#cmake_options[@]} -eq 0 ]; then
  cmake_options=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
fi

scripts/install-deps.sh
CC=$c_compiler CXX=$cxx_compiler cmake -S . -B "$build_dir" -DQEB_WARNINGS_AS_ERRORS=ON \
  "${cmake_options[@]}"
source scripts/build-jobs.sh
cmake --build "$build_dir" "${build_jobs[@]}"
if $build_only; then
  exit 0
fi
# Twice as many tests as cores: many of them spend much of their time waiting for a loopback
# server, a child process or a chosen time-out.
ctest --test-dir "$build_dir" --output-on-failure -j "$((2 * $(nproc)))" --output-junit ctest-junit.xml
