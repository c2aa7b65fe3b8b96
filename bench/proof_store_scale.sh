#!/usr/bin/env bash
# The proof store at a million files, in one run: 1,000,000 files of 1 KiB sealed with
# --proof-store (--no-tsa: the time-stamp exchange is the same one request as for any batch) next
# to `openssl dgst -sha256` over the same files driven by xargs in as few processes as it takes;
# the peak memory of the batch (GNU time's maximum resident size); the size of the store; and one
# --member-proof from that store next to one --verify of a single-file pack.
# Times are medians with a warm page cache. A benchmark, not a test: it never fails on a time.
# Usage: bench/proof_store_scale.sh [work dir]   (default: a fresh directory under /var/tmp;
#                                                 SCALE_FILES=1000000, RUNS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
bench_dir=$(pwd)/bench
source_dir=$(pwd)
scripts/install-deps.sh time

files=${SCALE_FILES:-1000000}
runs=${RUNS:-3}
build_dir="$source_dir/build-bench"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j 2 --target qeb_pack_v5 >/dev/null
program="$build_dir/qeb_pack_v5"

work=${1:-$(mktemp -d /var/tmp/qeb-store-scale-XXXXXX)}
mkdir -p "$work"
cd "$work"
if [ ! -f tiny.complete ] || [ "$(cat tiny.complete)" != "$files" ]; then
  rm -rf tiny
  python3 - "$files" <<'PY'
import os, sys
count = int(sys.argv[1])
for i in range(count):
    directory = "tiny/d%03d" % (i % 1000)
    os.makedirs(directory, exist_ok=True)
    with open("%s/f%07d" % (directory, i), "wb") as f:
        f.write(os.urandom(1024))
PY
  echo "$files" >tiny.complete
fi
"$program" --keygen key.json --force >/dev/null
echo "single file" >single.txt

# The files a run leaves, removed before each run of median_run.
clean_between_runs() {
  rm -f scale.store scale_v5_pack.json scale_v5_tree.json
}
# shellcheck source=bench/median-run.sh
source "$bench_dir/median-run.sh"

: >results.tsv
find tiny -type f -print0 | xargs -0 cat >/dev/null  # warm page cache for both sides
median_run "openssl dgst -sha256, $files files of 1 KiB (xargs)" \
  sh -c 'find tiny -type f -print0 | xargs -0 openssl dgst -sha256'
median_run "--seal-batch --proof-store --no-tsa, $files files of 1 KiB" \
  "$program" --seal-batch scale p tiny --key key.json --no-tsa --proof-store scale.store
rm -f scale.store scale_v5_pack.json scale_v5_tree.json
"$program" --seal-batch scale p tiny --key key.json --no-tsa --proof-store scale.store >/dev/null
store_bytes=$(stat -c %s scale.store)
rm -f single_v5_pack.json
"$program" single.txt p single --key key.json --no-tsa >/dev/null
member=$(find tiny -type f -print -quit)
python3 - "$program" "$member" >proof.tsv <<'PY'
import statistics, subprocess, sys, time
program, member = sys.argv[1:]
commands = {
    "verify": [program, "--verify", "single_v5_pack.json", "--content", "single.txt"],
    "member-proof": [program, "--member-proof", "scale.store", member],
}
times = {name: [] for name in commands}
for _ in range(20):
    for name, command in commands.items():
        start = time.monotonic()
        done = subprocess.run(command, capture_output=True)
        times[name].append(time.monotonic() - start)
        if done.returncode != 0:
            sys.exit(name + " failed: " + done.stderr.decode(errors="replace"))
for name in commands:
    print(f"{name}\t{statistics.median(times[name]):.4f}")
PY

echo
echo "qeb_pack_v5 proof store at scale, $(date -u +%Y-%m-%d), $(nproc) cores, $(openssl version | cut -d' ' -f1-2), medians of $runs runs"
python3 - "$files" "$store_bytes" <<'PY'
import sys
files, store_bytes = int(sys.argv[1]), int(sys.argv[2])
rows = [line.rstrip("\n").split("\t") for line in open("results.tsv")]
header = ["run", "median s", "peak MiB"]
widths = [max(len(r[i]) for r in rows + [header]) for i in range(3)]
def show(r):
    print("| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                            for i, (c, w) in enumerate(zip(r, widths))) + " |")
show(header)
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    show(r)
print()
dgst, store = float(rows[0][1]), float(rows[1][1])
print(f"--proof-store / openssl dgst: {store / dgst:.2f} x; peak memory {rows[1][2]} MiB;"
      f" store {store_bytes / 2**20:.1f} MiB ({store_bytes / files:.0f} bytes a file)")
proof = dict(line.rstrip("\n").split("\t") for line in open("proof.tsv"))
print(f"--member-proof {float(proof['member-proof']) * 1000:.1f} ms, --verify of a single-file"
      f" pack {float(proof['verify']) * 1000:.1f} ms:"
      f" {float(proof['member-proof']) / float(proof['verify']):.2f} x")
PY
