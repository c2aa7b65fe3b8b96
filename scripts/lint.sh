#!/usr/bin/env bash
# The mechanical checks: every C++ file as clang-format lays it out (.clang-format), and every
# source file of src/ free of the clang-tidy findings of .clang-tidy (bugprone, performance,
# function size). Fails on the first finding.
# Usage: scripts/lint.sh [build dir for the compile database]   (default: build-lint)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-lint}

scripts/install-deps.sh
echo "== clang-format"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "== clang-tidy"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DQEB_BUILD_TESTS=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
log="$build_dir/clang-tidy.log"
if ! run-clang-tidy -p "$build_dir" -quiet "$PWD/src/" >"$log" 2>&1 ||
  grep -E "(error|warning): " "$log" | grep -qv "warnings generated"; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 "(error|warning): " | grep -v "warnings generated"
  echo "clang-tidy found the problems above"
  exit 1
fi
echo "lint: clean"
