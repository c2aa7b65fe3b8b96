#!/usr/bin/env bash
# What encrypted key files cost. First scrypt alone for N = 2^14 .. 2^18 (r = 8, p = 1) through
# Python's hashlib.scrypt, which calls libcrypto's EVP_PBE_scrypt as the program does: the time
# (best of 3) and the memory libcrypto allocates (128 * r * (N + p + 2) bytes), also for the
# dearest parameters an encrypted key file may ask for. Then the program
# itself with the default parameters (N = 2^17, r = 8, p = 1), median time (hyperfine) and peak
# resident size (GNU time): --keygen --encrypt, sealing with an encrypted key, --key-decrypt,
# each next to its plain counterpart. It prints figures; nothing fails on them.
# Usage: bench/encrypted_keys.sh [program]   (default: build/qeb_pack_v5)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/qeb_pack_v5}")
python=/usr/bin/python3
for tool in hyperfine /usr/bin/time "$python"; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== scrypt through libcrypto ($("$python" -c 'import ssl; print(ssl.OPENSSL_VERSION)'), $(nproc) cores)"
"$python" - <<'PY'
import hashlib, time
print("%-8s %-3s %-3s %10s %10s" % ("N", "r", "p", "seconds", "MiB"))
# N = 2^14 .. 2^18 with r = 8, p = 1; then the dearest files the reader's bounds accept (work
# N * r * p = 2^22 at 256 MiB, and at the largest p).
cases = [(log_n, 8, 1) for log_n in range(14, 19)] + [(18, 8, 2), (14, 16, 16)]
for log_n, r, p in cases:
    n = 1 << log_n
    best = min(
        (lambda t: (hashlib.scrypt(b"passphrase", salt=bytes(16), n=n, r=r, p=p,
                                   maxmem=2**30, dklen=32), time.perf_counter() - t)[1])(
            time.perf_counter())
        for _ in range(3))
    print("%-8s %-3d %-3d %10.3f %10.1f" % ("2^%d" % log_n, r, p, best,
                                             128 * r * (n + p + 2) / 2**20))
PY

printf 'the passphrase\n' >pass.txt
printf 'content\n' >content.bin
"$program" --keygen plain.json >/dev/null
"$program" --keygen encrypted.json --encrypt --passphrase-file pass.txt >/dev/null
cp encrypted.json decrypt-me.json

# name, then the command as one shell word list; each run must succeed.
cases=(
  "keygen (plain)|$program --keygen k.json --force"
  "keygen --encrypt|$program --keygen k.json --force --encrypt --passphrase-file pass.txt"
  "seal --no-tsa, plain key|$program content.bin p id --no-tsa --key plain.json"
  "seal --no-tsa, encrypted key|$program content.bin p id --no-tsa --key encrypted.json --passphrase-file pass.txt"
  "key-decrypt|$program --key-decrypt decrypt-me.json --passphrase-file pass.txt"
)
echo
echo "== the program ($(basename "$program"), default parameters)"
printf '%-32s %10s %10s\n' "case" "median ms" "peak MiB"
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  command=${entry#*|}
  prepare="true"
  # --key-decrypt turns the file plain: every run starts from the encrypted copy.
  [[ $name == key-decrypt ]] && prepare="cp encrypted.json decrypt-me.json"
  hyperfine -N --warmup 1 --runs 10 --prepare "$prepare" --export-json run.json "$command" \
    >/dev/null 2>&1 || { echo "$name: a run failed" >&2; exit 1; }
  median=$("$python" -c 'import json; print("%.1f" % (json.load(open("run.json"))["results"][0]["median"] * 1000))')
  eval "$prepare"
  # shellcheck disable=SC2086  # the command is a word list
  peak=$(/usr/bin/time -f %M $command 2>&1 >/dev/null | tail -1)
  printf '%-32s %10s %10s\n' "$name" "$median" "$(awk -v k="$peak" 'BEGIN { printf "%.1f", k / 1024 }')"
done
