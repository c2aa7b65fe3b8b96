#!/usr/bin/env bash
# Builds the program as a release in the given build directory, for scripts/install-test.sh and
# scripts/package-test.sh. A fresh directory is configured as a Release build without the tests; a
# directory configured before is reused as it is (CI hands over the Release build that its g++ suite
# has just built and tested, tests included), provided it is a Release build.
# Usage: scripts/release-build.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$1

if [ -f "$build_dir/CMakeCache.txt" ]; then
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  if [ "$build_type" != Release ]; then
    echo "$build_dir is a ${build_type:-default} build, not a Release build" >&2
    exit 1
  fi
else
  cmake -S . -B "$build_dir" -DQEB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
source scripts/build-jobs.sh
cmake --build "$build_dir" "${build_jobs[@]}" >/dev/null
