#!/usr/bin/env bash
# The mechanical checks: every C++ file as clang-format lays it out (.clang-format), and every
# source file of src/ and tests/ free of the clang-tidy findings of .clang-tidy and
# tests/.clang-tidy (bugprone, performance, function size). Fails when clang-tidy does not enable
# each of those families, and on the first finding.
# Usage: scripts/lint.sh [build dir for the compile database]   (default: build-lint)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-lint}

scripts/install-deps.sh
echo "== clang-format"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "== clang-tidy"
# The compile database holds the tests and the fuzz targets too (nothing is built here).
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DQEB_BUILD_TESTS=ON -DQEB_FUZZ=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# The gate proves that it gates: each family this script names must be enabled, for the code of
# src/ and for the tests. (A '#' inside the Checks block scalar of a .clang-tidy is not a comment:
# it turns the rest of its line and the next glob into one glob that matches nothing.)
claimed_families=(bugprone- performance- readability-function-size)
for sample in src/main/main.cpp tests/base/hex_test.cpp; do
  enabled=$(clang-tidy --list-checks -p "$build_dir" "$sample" 2>&1) || true
  for family in "${claimed_families[@]}"; do
    if ! grep -qE "^ +${family}" <<<"$enabled"; then
      echo "clang-tidy does not enable ${family}* for $sample: see .clang-tidy"
      exit 1
    fi
  done
done

log="$build_dir/clang-tidy.log"
if ! run-clang-tidy -p "$build_dir" -quiet "^$PWD/(src|tests)/" >"$log" 2>&1 ||
  grep -E "(error|warning): " "$log" | grep -qv "warnings generated"; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 "(error|warning): " | grep -v "warnings generated"
  echo "clang-tidy found the problems above"
  exit 1
fi
echo "lint: clean"
