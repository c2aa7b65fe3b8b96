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
# The compile database holds the tests and the fuzz targets too (nothing is built here). clang-tidy
# reads it as a unity build: each translation unit is a batch of up to 32 of a target's source
# files. Much of clang-tidy's time goes to matching its checks against the standard library,
# nlohmann/json and GoogleTest, which a batch parses once instead of once per file (batches of
# eight took a third of the time of single files, batches of 32 another 6 % less; the same
# findings: a batch reports what its files report one by one). Every file still compiles on its
# own in the clang suite.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DQEB_BUILD_TESTS=ON -DQEB_FUZZ=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 \
  >/dev/null
# clang-tidy takes its configuration from the main file's directory upwards. A batch lives in the
# build directory under the folder of its target's CMakeLists.txt, so each .clang-tidy of the
# sources is placed at the same relative path there.
git ls-files -z '*/.clang-tidy' | while IFS= read -r -d '' config; do
  mkdir -p "$build_dir/$(dirname "$config")"
  cp "$config" "$build_dir/$config"
done
build_path=$(cd "$build_dir" && pwd)
case "$build_path/" in
  "$PWD"/*) ;;
  *) echo "lint: $build_dir must lie inside the source tree, where clang-tidy finds .clang-tidy"; exit 1 ;;
esac
batches=$(find "$build_path/src" "$build_path/tests" -path '*/Unity/unity_*.cxx' | sort)
if [ -z "$batches" ]; then
  echo "lint: no unity batches in $build_dir"
  exit 1
fi

# The gate proves that it gates: each family this script names must be enabled, for a batch of
# src/ and a batch of the tests. (A '#' inside the Checks block scalar of a .clang-tidy is not a
# comment: it turns the rest of its line and the next glob into one glob that matches nothing.)
claimed_families=(bugprone- performance- readability-function-size)
for sample in $(grep -m1 "/src/" <<<"$batches") $(grep -m1 "/tests/" <<<"$batches"); do
  enabled=$(clang-tidy --list-checks -p "$build_dir" "$sample" 2>&1) || true
  for family in "${claimed_families[@]}"; do
    if ! grep -qE "^ +${family}" <<<"$enabled"; then
      echo "clang-tidy does not enable ${family}* for $sample: see .clang-tidy"
      exit 1
    fi
  done
done

# One clang-tidy run per batch, as jobs of make (scripts/clang-tidy.mk): alone, as many at once as
# there are cores; under .ci/run, in the job slots that the builds beside it share.
tidy_dir="$build_dir/clang-tidy"
rm -rf "$tidy_dir"
mkdir -p "$tidy_dir"
printf '%s\n' $batches >"$tidy_dir/batches"
source scripts/build-jobs.sh
make --no-print-directory -f scripts/clang-tidy.mk "${build_jobs[@]}" BUILD_DIR="$build_path" \
  OUT_DIR="$(cd "$tidy_dir" && pwd)" BATCH_LIST="$(cd "$tidy_dir" && pwd)/batches"
log="$build_dir/clang-tidy.log"
cat "$tidy_dir"/*.log >"$log"
if [ "$(cat "$tidy_dir"/*.status | wc -l)" -ne "$(wc -l <"$tidy_dir/batches")" ] ||
  grep -qvx 0 "$tidy_dir"/*.status ||
  grep -E "(error|warning): " "$log" | grep -qv "warnings generated"; then
  grep -E -A3 "(error|warning): " "$log" | grep -v "warnings generated"
  echo "clang-tidy found the problems above"
  exit 1
fi
echo "lint: clean"
