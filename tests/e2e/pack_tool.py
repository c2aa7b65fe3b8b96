#!/usr/bin/env python3
"""Independent readings of pack files for the end-to-end tests, with Python's own json and hashlib.

usage: pack_tool.py describe PACK [FILE...]
           one JSON object: "pretty", the pack re-serialised with two-space indentation and sorted
           keys; "root", SHA-256 of the canonical unsigned view; "fingerprint", of the first
           signature's public key; "members" and "tsa_members", member names in file order;
           "sha256", the digest of each FILE by name
       pack_tool.py sha256 FILE       SHA-256 of a file's bytes
       pack_tool.py fingerprint HEX   first 16 hex characters of SHA-256 over the decoded bytes
       pack_tool.py shown TEXT        TEXT as a report shows it: C0, DEL and C1 controls as \\u00xx
"""
import hashlib
import json
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def canonical_root(pack):
    view = dict(pack)
    view["root"] = ""
    view["signatures"] = [dict(view["signatures"][0], signature="")] + view["signatures"][1:]
    view.pop("tsa", None)
    text = json.dumps(view, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def key_fingerprint(hex_text):
    return hashlib.sha256(bytes.fromhex(hex_text)).hexdigest()[:16]


def describe(path, *files):
    pack = load(path)
    tsa = pack.get("tsa")
    result = {
        "pretty": json.dumps(pack, indent=2, sort_keys=True, ensure_ascii=False),
        "root": canonical_root(pack),
        "fingerprint": key_fingerprint(pack["signatures"][0]["public_key"]),
        "members": list(pack),
        "tsa_members": list(tsa) if isinstance(tsa, dict) else None,
        "sha256": {name: file_sha256(name) for name in files},
    }
    print(json.dumps(result))


def sha256(path):
    print(file_sha256(path))


def fingerprint(hex_text):
    print(key_fingerprint(hex_text))


def shown(text):
    out = "".join("\\u%04x" % ord(c) if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c
                  for c in text)
    sys.stdout.buffer.write(out.encode("utf-8", "surrogateescape") + b"\n")


COMMANDS = {"describe": describe, "sha256": sha256, "fingerprint": fingerprint, "shown": shown}

if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
