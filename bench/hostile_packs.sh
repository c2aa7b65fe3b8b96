#!/usr/bin/env bash
# Time and peak memory of --verify on hostile packs of about BENCH_PACK_MB megabytes each, next to
# an honest pack and the largest pack this program can seal. Every pack is signed properly (with
# Python's json and hashlib for the root and the openssl program for the Ed25519 signature), so a
# pack that the reader accepts goes through every check, and the figures show the whole run.
# One line per pack: the verdict, wall-clock seconds, peak resident memory (GNU time's maximum
# resident size) and that memory as a multiple of the file size.
# A benchmark, not a test: it never fails on a time.
# Usage: bench/hostile_packs.sh [program] [work dir]
#   program: a built qeb_pack_v5 (default: a Release build in build-bench)
#   work dir: where the packs are made (default: a fresh directory under /var/tmp)
#   BENCH_PACK_MB: size of each hostile pack in MB (default 100)
set -euo pipefail
program=${1:+$(realpath "$1")}
work=${2:+$(realpath -m "$2")}
cd "$(dirname "$0")/.."
source_dir=$(pwd)

if [ -z "$program" ]; then
  build_dir="$source_dir/build-bench"
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j 2 --target qeb_pack_v5 >/dev/null
  program="$build_dir/qeb_pack_v5"
fi
work=${work:-$(mktemp -d /var/tmp/qeb-hostile-XXXXXX)}
mkdir -p "$work"
cd "$work"
size_mb=${BENCH_PACK_MB:-100}

"$program" --keygen key.json >/dev/null
echo "sealed bytes" >content.txt
"$program" content.txt bench honest --key key.json --no-tsa >/dev/null
mv honest_v5_pack.json honest.json

python3 - "$size_mb" <<'PY'
"""Writes <shape>.json: the honest pack with one more member, "zzz" (last in byte order), holding
the hostile value, then stores the root and an Ed25519 signature over it."""
import base64, hashlib, json, subprocess, sys

target = int(sys.argv[1]) * 1000 * 1000
honest = json.load(open("honest.json", encoding="utf-8"))
seed = bytes.fromhex(json.load(open("key.json"))["private"])
# PKCS#8 of an Ed25519 seed (RFC 8410): a fixed 16-byte prefix, then the 32 seed bytes.
der = bytes.fromhex("302e020100300506032b657004220420") + seed
with open("key.pem", "w") as f:
    f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() +
            "\n-----END PRIVATE KEY-----\n")


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def write_pack(name, pack, extra_text=None, extra_canonical=None):
    """extra_text is the hostile member's value as written in the file; extra_canonical the
    same value in canonical form (what the root covers)."""
    view = dict(pack)
    view["root"] = ""
    view["signatures"] = [dict(pack["signatures"][0], signature="")]
    view.pop("tsa", None)
    hasher = hashlib.sha256()
    if extra_text is None:
        hasher.update(dumps(view).encode())
    else:
        hasher.update(dumps(view)[:-1].encode() + b',"zzz":')
        hasher.update(extra_canonical)
        hasher.update(b"}")
    root = hasher.digest()
    with open("root.bin", "wb") as f:
        f.write(root)
    subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", "key.pem", "-rawin", "-in",
                    "root.bin", "-out", "signature.bin"], check=True)
    signed = dict(pack)
    signed["root"] = root.hex()
    signed["signatures"] = [dict(pack["signatures"][0],
                                 signature=open("signature.bin", "rb").read().hex())]
    with open(name + ".json", "wb") as f:
        if extra_text is None:
            f.write(json.dumps(signed, sort_keys=True, indent=2, ensure_ascii=False).encode())
        else:
            f.write(dumps(signed)[:-1].encode() + b',"zzz":')
            f.write(extra_text)
            f.write(b"}")


def repeat(unit, closing=b""):
    """As many copies of unit as fill the target size."""
    return unit * max(1, (target - len(closing)) // len(unit))


# The largest pack that sealing writes: profile, content_id and parent of 128 KiB each, all of
# control characters (six bytes each in the file), and a time-stamp error text.
largest = dict(honest)
for member in ("profile", "content_id", "parent"):
    largest[member] = "\x01" * (128 * 1024)
largest["tsa"] = {"error": "HTTP: connect: Connection refused", "present": False}
write_pack("largest_honest", largest)

string = b'"' + repeat(b"a") + b'"'
write_pack("one_string", honest, string, string)

# Nine thousand strings of about 11 KB: under the value limit, so every byte is checked.
piece = b"s" * 11000
strings = b"[" + b",".join(b'"' + piece + b'"' for _ in range(target // (len(piece) + 3))) + b"]"
write_pack("many_strings", honest, strings, strings)

# Just under the value limit (a million values): the whole file in short strings, every one kept
# in the value tree.
short_count = min(999_000, target // 100)
short = b"[" + b",".join(b'"%097d"' % i for i in range(short_count)) + b"]"
write_pack("short_strings", honest, short, short)

# The same as the members of one object: every name kept, ordered and checked for duplicates.
member_count = min(999_000, target // 100)
named = b"{" + b",".join(b'"%093d":0' % i for i in range(member_count)) + b"}"
write_pack("many_members", honest, named, named)

escapes = repeat(b"\\u00e9")
write_pack("unicode_escapes", honest, b'"' + escapes + b'"',
           b'"' + "\u00e9".encode() * (len(escapes) // 6) + b'"')

zeros = b"[" + repeat(b"0,") + b"0]"
write_pack("array_of_zeros", honest, zeros, zeros)

count = target // 13
members = b"{" + b",".join(b'"%08x":0' % i for i in range(count)) + b"}"
write_pack("object_members", honest, members, members)

# Few long member names that share all but their last characters: every comparison of two names
# reads them to the end.
name_length = 20000
prefix = b"n" * name_length
names = b"{" + b",".join(b'"' + prefix + b'%08x":0' % i
                         for i in range(target // (name_length + 12))) + b"}"
write_pack("long_shared_names", honest, names, names)

# Arrays nested 510 deep inside the member (512 with the pack object and the member's array).
deep = b"[" + repeat(b"[" * 510 + b"]" * 510 + b",")[:-1] + b"]"
write_pack("deep_arrays", honest, deep, deep)

floats = b"[" + repeat(b"0.123456789,") + b"0.5]"
write_pack("floats", honest, floats, floats)

# One number with a hundred million digits after the point.
write_pack("long_number", honest, b"0." + repeat(b"0") + b"1", b"0.0")
PY

printf '%-20s %9s  %-32s %8s %10s %8s\n' pack "size MB" verdict seconds "peak MB" "x size"
for pack in honest largest_honest one_string many_strings short_strings many_members \
  unicode_escapes array_of_zeros object_members long_shared_names deep_arrays floats long_number; do
  file="$pack.json"
  bytes=$(stat -c %s "$file")
  set +e
  /usr/bin/time -f "%e %M" -o time.txt "$program" --verify "$file" >out.txt 2>err.txt
  set -e
  # GNU time puts "Command exited with non-zero status N" before its figures on a failure.
  read -r seconds peak_kb < <(tail -1 time.txt)
  verdict=$(head -1 out.txt)
  if [ -z "$verdict" ]; then verdict=$(sed -n 's/^Code: //p' err.txt | head -1); fi
  if [ -z "$verdict" ]; then verdict=$(head -c 32 err.txt | head -1); fi
  awk -v p="$pack" -v b="$bytes" -v v="$verdict" -v s="$seconds" -v k="$peak_kb" 'BEGIN {
    printf "%-20s %9.1f  %-32s %8.2f %10.1f %8.2f\n", p, b / 1e6, v, s, k / 1024, k * 1024 / b }'
  reason=$(sed -n 's/^Reason: //p' err.txt | head -1)
  if [ -n "$reason" ]; then printf '%20s   %s\n' "" "${reason:0:110}"; fi
done
