#!/usr/bin/env bash
# A sharded batch against one batch of the same files, in one run: SHARD_FILES files of 1 KiB
# (default 1,000,000) in four folders, sealed (a) as one batch with --proof-store and (b) as four
# shards hashed in parallel with --seal-batch --tree-only through `xargs -P 4` (each with a quarter
# of the cores), then --seal-shards over the four stores. --no-tsa for both: either way the
# time-stamp is one request, which tests/e2e/loopback_shard_test.cpp counts in the loopback TSA's
# log. Times are medians with a warm page cache; peak memory is GNU time's maximum resident size
# of the largest process. A benchmark, not a test: it never fails on a time.
# Usage: bench/shards.sh [work dir]   (default: a fresh directory under /var/tmp;
#                                      SHARD_FILES=1000000, RUNS=3, BUILD_JOBS=2)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
scripts/install-deps.sh time

files=${SHARD_FILES:-1000000}
runs=${RUNS:-3}
build_dir="$source_dir/build-bench"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "${BUILD_JOBS:-2}" --target qeb_pack_v5 >/dev/null
program="$build_dir/qeb_pack_v5"
cores=$(nproc)
shard_jobs=$(((cores + 3) / 4))

work=${1:-$(mktemp -d /var/tmp/qeb-shards-XXXXXX)}
mkdir -p "$work"
cd "$work"
if [ ! -f tiny.complete ] || [ "$(cat tiny.complete)" != "$files" ]; then
  rm -rf tiny
  python3 - "$files" <<'PY'
import os, sys
count = int(sys.argv[1])
for i in range(count):
    directory = "tiny/s%d/d%03d" % (i % 4, (i // 4) % 250)
    os.makedirs(directory, exist_ok=True)
    with open("%s/f%07d" % (directory, i), "wb") as f:
        f.write(os.urandom(1024))
PY
  echo "$files" >tiny.complete
fi
"$program" --keygen key.json --force >/dev/null

clean() { rm -f whole.store s?.store ./*_v5_pack.json ./*_v5_tree.json; }

# timed <label> <command...>: "<seconds> <max RSS KiB>" of one run, appended to <label>.runs.
timed() {
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>run.err || {
    echo "failed: $*" >&2
    cat run.err >&2
    exit 1
  }
  cat time.txt >>"$label.runs"
}

rm -f ./*.runs
export program shard_jobs
for _ in $(seq "$runs"); do
  clean
  timed whole "$program" --seal-batch whole legal tiny --proof-store whole.store --key key.json \
    --no-tsa
  clean
  timed tree_only sh -c 'printf "%s\n" 0 1 2 3 | xargs -P 4 -I{} "$program" --seal-batch \
    intake/{} legal tiny/s{} --proof-store s{}.store --tree-only --jobs "$shard_jobs"'
  timed seal_shards "$program" --seal-shards intake legal s0.store s1.store s2.store s3.store \
    --key key.json --no-tsa
done
# The largest process of the parallel step: one shard alone.
clean
timed one_shard "$program" --seal-batch intake/0 legal tiny/s0 --proof-store s0.store --tree-only \
  --jobs "$shard_jobs"

python3 - "$files" "$cores" "$shard_jobs" <<'PY'
import statistics, sys
files, cores, shard_jobs = sys.argv[1:]
def runs(label):
    with open(label + ".runs") as f:
        rows = [line.split() for line in f if line.strip()]
    return [float(r[0]) for r in rows], max(int(r[1]) for r in rows) / 1024
whole, whole_mib = runs("whole")
tree, _ = runs("tree_only")
seal, seal_mib = runs("seal_shards")
_, shard_mib = runs("one_shard")
sharded = [a + b for a, b in zip(tree, seal)]
print(f"{files} files of 1 KiB, {cores} cores, 4 shards with --jobs {shard_jobs} each")
print(f"| run | median s | peak MiB |")
print(f"|---|---|---|")
print(f"| one batch --proof-store --no-tsa | {statistics.median(whole):.3f} | {whole_mib:.1f} |")
print(f"| 4 shards --tree-only, xargs -P 4 | {statistics.median(tree):.3f} | {shard_mib:.1f} (one shard) |")
print(f"| --seal-shards over the 4 stores --no-tsa | {statistics.median(seal):.3f} | {seal_mib:.1f} |")
print(f"| sharded in all | {statistics.median(sharded):.3f} | |")
print(f"sharded / one batch: {statistics.median(sharded) / statistics.median(whole):.2f} x")
PY
