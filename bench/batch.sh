#!/usr/bin/env bash
# Batch sealing side by side with the tools a user would pick instead, in one run:
#   1. 100,000 files of 4 KiB sealed as one batch (time-stamped by a loopback TSA) next to
#      `openssl dgst -sha256` over the same files driven by xargs in as few processes as it takes;
#      the TSA's request log shows how many time-stamp requests the batch made; the same batch with
#      --proof-store (one SQLite database for the proofs) against the same openssl figure; and the
#      proof directory's floor on this disk: the --proof-store run (listing, hashing, the tree,
#      the seal and a store of a few MiB) plus a bare loop that creates as many files of the size
#      of a proof in one directory.
#   2. two 1 GiB files hashed by --seal-batch --no-tsa with --jobs 1 and --jobs 2.
#   3. peak memory (GNU time's maximum resident size) of the runs above, next to the bound of the
#      hashing buffers (16 MiB) and to a run that seals one small file.
#   4. one --verify-member of a batch member next to one --verify of a single-file pack, both
#      time-stamped and checked under --strict; one --member-proof from the store of the batch
#      and one --verify-member --store next to them.
# Times are medians over a few runs with a warm page cache. A benchmark, not a test: it never
# fails on a time.
# Usage: bench/batch.sh [work dir]   (default: a fresh directory under /var/tmp;
#                                     BATCH_FILES=100000, BIG_FILE_MB=1024, RUNS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
bench_dir=$(pwd)/bench
source_dir=$(pwd)
scripts/install-deps.sh time

files=${BATCH_FILES:-100000}
big_mb=${BIG_FILE_MB:-1024}
runs=${RUNS:-3}
build_dir="$source_dir/build-bench"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j 2 --target qeb_pack_v5 >/dev/null
program="$build_dir/qeb_pack_v5"
bash "$source_dir/tests/e2e/setup_pki.sh" "$build_dir/e2e" >/dev/null
source scripts/loopback-tsa.sh

work=${1:-$(mktemp -d /var/tmp/qeb-batch-bench-XXXXXX)}
mkdir -p "$work"
trap stop_loopback_tsa EXIT
cd "$work"

# Inputs: small files in 100 directories, two big random files, a key.
if [ ! -f small.complete ] || [ "$(cat small.complete)" != "$files" ]; then
  rm -rf small
  python3 - "$files" <<'PY'
import os, sys
count = int(sys.argv[1])
for i in range(count):
    directory = "small/d%02d" % (i % 100)
    os.makedirs(directory, exist_ok=True)
    with open("%s/f%06d" % (directory, i), "wb") as f:
        f.write(os.urandom(4096))
PY
  echo "$files" >small.complete
fi
for n in 1 2; do
  if [ ! -f "big$n.bin" ] || [ "$(stat -c %s "big$n.bin")" -ne $((big_mb * 1024 * 1024)) ]; then
    head -c "$((big_mb * 1024 * 1024))" /dev/urandom >"big$n.bin"
  fi
done
"$program" --keygen key.json --force >/dev/null
public_key=$(python3 -c 'import json; print(json.load(open("key.json"))["public"])')
echo "single file" >single.txt

start_loopback_tsa "$build_dir/e2e/pki" "$work/tsa"
# The runs without --no-tsa ask the loopback TSA and trust its test PKI through the variables of
# --tsa, --tsa-ca-file, --tsa-root and --tsa-timeout.
export QEB_PACK_TSA=$tsa_endpoint QEB_PACK_TSA_CA_FILE="$build_dir/e2e/pki/tls-ca.pem"
export QEB_PACK_TSA_ROOT="$build_dir/e2e/trust/freetsa-root.pem" QEB_PACK_TSA_TIMEOUT=10

# The files a run leaves, removed before each run of median_run.
clean_between_runs() {
  rm -rf bench_proofs bench_v5_pack.json bench_v5_tree.json big_proofs big_v5_pack.json \
    big_v5_tree.json single_v5_pack.json bench.store loop_files
}
# shellcheck source=bench/median-run.sh
source "$bench_dir/median-run.sh"

: >results.tsv
find small -type f -print0 | xargs -0 cat >/dev/null  # warm page cache for both sides
median_run "openssl dgst -sha256, $files files of 4 KiB (xargs)" \
  sh -c 'find small -type f -print0 | xargs -0 openssl dgst -sha256'
median_run "--seal-batch, $files files of 4 KiB, loopback TSA" \
  "$program" --seal-batch bench p small --key key.json
median_run "--seal-batch --proof-store, $files files of 4 KiB, loopback TSA" \
  "$program" --seal-batch bench p small --key key.json --proof-store bench.store
rm -rf kept_proofs kept_v5_pack.json kept_v5_tree.json
"$program" --seal-batch kept p small --key key.json >/dev/null 2>&1
proof_size=$(find kept_proofs -type f -printf '%s\n' | sort -n | awk '{a[NR]=$1} END {print a[int(NR/2)+1]}')
median_run "bare loop creating $files files of $proof_size bytes" \
  python3 -c '
import ctypes, os, sys
count, size = int(sys.argv[1]), int(sys.argv[2])
data = b"x" * size
os.mkdir("loop_files")
directory = os.open("loop_files", os.O_RDONLY | os.O_DIRECTORY)
for i in range(count):
    fd = os.open("%06d" % i, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666, dir_fd=directory)
    os.write(fd, data)
    os.close(fd)
# As the proof directory is flushed: the file system at once (syncfs), then the directory.
ctypes.CDLL(None, use_errno=True).syncfs(directory)
os.fsync(directory)
' "$files" "$proof_size"
rm -rf loop_files
: >"$work/tsa/log/requests.log"
rm -rf kept_proofs kept_v5_pack.json kept_v5_tree.json
"$program" --seal-batch kept p small --key key.json >/dev/null 2>&1
tsa_requests=$(wc -l <"$work/tsa/log/requests.log")
: >"$work/tsa/log/requests.log"
rm -rf kept.store kept_store_v5_pack.json kept_store_v5_tree.json
"$program" --seal-batch kept_store p small --key key.json --proof-store kept.store >/dev/null 2>&1
store_tsa_requests=$(wc -l <"$work/tsa/log/requests.log")
store_bytes=$(stat -c %s kept.store)
proof_dir_bytes=$(du -sb kept_proofs | cut -f1)

cat big1.bin big2.bin >/dev/null
median_run "--seal-batch --no-tsa --jobs 1, 2 files of $big_mb MiB" \
  "$program" --seal-batch big p big1.bin big2.bin --key key.json --no-tsa --jobs 1
median_run "--seal-batch --no-tsa --jobs 2, 2 files of $big_mb MiB" \
  "$program" --seal-batch big p big1.bin big2.bin --key key.json --no-tsa --jobs 2
median_run "seal one small file --no-tsa" \
  "$program" single.txt p single --key key.json --no-tsa

rm -f stamped_v5_pack.json
"$program" single.txt p stamped --key key.json >/dev/null 2>&1
proof=$(find kept_proofs -type f -print -quit)
member=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$proof")
verify_times() {
  # 20 runs of each, alternating, so that both see the same machine.
  python3 - "$program" "$public_key" "$proof" "$member" <<'PY'
import statistics, subprocess, sys, time
program, key, proof, member = sys.argv[1:]
store_member = member
commands = {
    "verify": [program, "--verify", "stamped_v5_pack.json", "--content", "single.txt",
               "--strict", "--trusted-key", key],
    "verify-member": [program, "--verify-member", proof, "--content", member, "--strict",
                      "--trusted-key", key],
    "member-proof": [program, "--member-proof", "kept.store", store_member],
    "verify-member --store": [program, "--verify-member", "--store", "kept.store", "--path",
                              store_member, "--content", member, "--strict",
                              "--trusted-key", key],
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
}
verify_times >verify.tsv

echo
echo "qeb_pack_v5 batch benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(openssl version | cut -d' ' -f1-2), medians of $runs runs"
python3 - "$files" "$big_mb" "$tsa_requests" "$store_tsa_requests" "$store_bytes" \
  "$proof_dir_bytes" <<'PY'
import sys
files, big_mb, requests, store_requests = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
store_bytes, proof_dir_bytes = int(sys.argv[5]), int(sys.argv[6])
rows = [line.rstrip("\n").split("\t") for line in open("results.tsv")]
seconds = {r[0]: float(r[1]) for r in rows}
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
dgst, batch, store, loop = (float(rows[i][1]) for i in range(4))
print(f"batch of {files} files / openssl dgst: {batch / dgst:.2f} x with a proof directory,"
      f" {store / dgst:.2f} x with --proof-store;"
      f" time-stamp requests for the whole batch: {requests} and {store_requests}")
print(f"proof directory / its floor (the --proof-store run + the bare loop):"
      f" {batch / (store + loop):.2f} x ({batch:.3f} s against {store:.3f} + {loop:.3f} s)")
print(f"proof store: {store_bytes / 2**20:.1f} MiB ({store_bytes / int(files):.0f} bytes a file);"
      f" proof directory: {proof_dir_bytes / 2**20:.1f} MiB")
one, two = float(rows[4][1]), float(rows[5][1])
rate = lambda s: 2 * big_mb / s
print(f"2 x {big_mb} MiB: {rate(one):.0f} MiB/s on 1 thread, {rate(two):.0f} MiB/s on 2:"
      f" {one / two:.2f} x")
print(f"peak memory: {max(float(r[2]) for r in rows[1:3] + rows[4:6]):.1f} MiB for the batches,"
      f" {rows[6][2]} MiB for sealing one small file (hashing buffers at most 16 MiB)")
verify = dict(line.rstrip("\n").split("\t") for line in open("verify.tsv"))
print(f"--verify-member {float(verify['verify-member']) * 1000:.1f} ms,"
      f" --verify {float(verify['verify']) * 1000:.1f} ms (single-file pack):"
      f" {float(verify['verify-member']) / float(verify['verify']):.2f} x")
print(f"--member-proof from the store of {files} files"
      f" {float(verify['member-proof']) * 1000:.1f} ms"
      f" ({float(verify['member-proof']) / float(verify['verify']):.2f} x --verify),"
      f" --verify-member --store {float(verify['verify-member --store']) * 1000:.1f} ms")
PY
