#!/usr/bin/env python3
"""Writes the member proof vectors of this folder: the program seals a batch of five files, and
each of its proofs becomes a vector; the negative vectors are those proofs with one defect each,
re-encoded with Python's json module in the compact canonical form of proof files.

usage: make_vectors.py PROGRAM OUTPUT_DIR

The program runs in a scratch directory with a new key (--keygen) and --no-tsa. Its key, salts and
sealing time differ from run to run, so the committed vectors were written once and are frozen;
the script is kept to show how.
"""
import json
import os
import subprocess
import sys
import tempfile

FILES = [
    ("a.txt", b"alpha\n"),
    ("docs/b.txt", b"bravo\n"),
    ("docs/c.bin", bytes(range(256))),
    ("empty.txt", b""),
    ('notes/caf\u00e9 "v2".txt', "caf\u00e9 \u2713\n".encode()),
]


def canonical(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def proof_name(path):
    keep = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")
    out = ""
    for i, byte in enumerate(path.encode()):
        out += chr(byte) if byte in keep and not (i == 0 and byte == ord(".")) else "%%%02X" % byte
    return out + ".proof.json"


def write(directory, name, comment, content, expect, proof_text):
    header = ["# " + comment, "content: " + content.hex(), "expect: " + expect]
    proof = None
    try:
        proof = json.loads(proof_text)
    except ValueError:
        pass
    if expect not in ("MEMBER_PROOF_CORRUPT", "MEMBER_UNSUPPORTED_FORMAT", "MEMBER_PROOF_INVALID",
                      "MEMBER_TREE_HEAD_INVALID"):
        header += ["path: " + proof["path"], "leaf_index: %d" % proof["leaf_index"],
                   "leaf_count: %d" % proof["tree_head"]["leaf_count"],
                   "root: " + proof["tree_head"]["root"]]
    with open(os.path.join(directory, name + ".txt"), "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(header) + "\n\n" + proof_text)


def write_files(directory):
    """Writes FILES below `directory`."""
    for path, data in FILES:
        os.makedirs(os.path.join(directory, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(directory, path), "wb") as f:
            f.write(data)


def runner(program, directory):
    """Runs `program` in `directory` with the arguments given, stopping the script if it fails."""
    return lambda *args: subprocess.run([program, *args], cwd=directory, check=True,
                                        capture_output=True)


def flip(text, index=0):
    return text[:index] + ("0" if text[index] != "0" else "1") + text[index + 1:]


def alterer(out, proof_text, content, write_vector=None):
    """A function that writes into `out`, with `write_vector` (write when None), the proof
    `proof_text` changed by a function, as a vector for `content`."""
    def altered(name, comment, change, expect, content=content):
        proof = json.loads(proof_text)
        change(proof)
        (write_vector or write)(out, name, comment, content, expect, canonical(proof))
    return altered


def main():
    program, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as scratch:
        write_files(scratch)
        run = runner(program, scratch)
        run("--keygen", "k.json")
        run("--seal-batch", "vectors/1", "frozen", *[p for p, _ in FILES], "--key", "k.json",
            "--no-tsa")
        proofs = {}
        for path, _ in FILES:
            with open(os.path.join(scratch, "vectors_1_proofs", proof_name(path)),
                      encoding="utf-8", newline="") as f:
                proofs[path] = f.read()

    for index, (path, data) in enumerate(FILES):
        write(out, "leaf_%d" % index, "the proof of %s, leaf %d of 5, as the program wrote it"
              % (path, index), data, "verified", proofs[path])

    first_path, first_data = FILES[0]
    first = proofs[first_path]
    altered = alterer(out, first, first_data)

    altered("altered_audit_path", "the first hash of the audit path changed",
            lambda p: p["audit_path"].__setitem__(0, flip(p["audit_path"][0])),
            "MEMBER_ROOT_MISMATCH")
    altered("audit_path_hash_dropped", "the last hash of the audit path left out",
            lambda p: p["audit_path"].pop(), "MEMBER_ROOT_MISMATCH")
    altered("altered_salt", "the salt changed", lambda p: p.update(salt=flip(p["salt"])),
            "MEMBER_ROOT_MISMATCH")
    altered("other_leaf_index", "leaf index 1 instead of 0", lambda p: p.update(leaf_index=1),
            "MEMBER_ROOT_MISMATCH")
    altered("altered_content", "the file with one byte changed", lambda p: None,
            "MEMBER_CONTENT_MISMATCH", content=b"alphb\n")
    altered("leaf_count_raised",
            "leaf_count 6 instead of 5: the path still leads to the root, the pack's content hash "
            "does not match", lambda p: p["tree_head"].update(leaf_count=6),
            "MEMBER_TREE_HEAD_MISMATCH")
    altered("claim_removed", "the batch pack without its claim",
            lambda p: p["batch_pack"].update(claims=[]), "MEMBER_NOT_BATCH_PACK")
    altered("pack_signature_altered", "the batch pack's signature changed",
            lambda p: p["batch_pack"]["signatures"][0].update(
                signature=flip(p["batch_pack"]["signatures"][0]["signature"])),
            "SIGNATURE_INVALID")
    altered("unknown_member", "a member the format does not have",
            lambda p: p.update(comment="x"), "MEMBER_PROOF_INVALID")
    altered("unknown_tree_head_member", "a member the tree head does not have",
            lambda p: p["tree_head"].update(comment="x"), "MEMBER_TREE_HEAD_INVALID")
    altered("version_2", "version 2", lambda p: p.update(version=2), "MEMBER_UNSUPPORTED_FORMAT")
    write(out, "truncated", "the proof cut off in the middle", first_data, "MEMBER_PROOF_CORRUPT",
          first[:len(first) // 2])


if __name__ == "__main__":
    main()
