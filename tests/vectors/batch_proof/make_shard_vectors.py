#!/usr/bin/env python3
"""Writes the proof vectors of version 2 (sharded batches) of this folder: the program hashes two
shards with --tree-only, seals them with --seal-shards, and --member-proof gives each file's proof,
which becomes a vector; the negative vectors are the proof of a.txt with one defect each,
re-encoded with Python's json module in the compact canonical form of proof files.

usage: make_shard_vectors.py PROGRAM OUTPUT_DIR

As with make_vectors.py, the key, salts and sealing time are new on every run: the committed
vectors were written once and are frozen; the script is kept to show how.
"""
import json
import os
import sys
import tempfile

from make_vectors import FILES, alterer, flip, runner, write_files
from make_vectors import write as write_version_1

SHARDS = [("vectors/2/shard-a", FILES[:3]), ("vectors/2/shard-b", FILES[3:])]


def write(directory, name, comment, content, expect, proof_text):
    """As make_vectors.write, with the second level after the first for a proof that reads:
    shard_index, and the top tree head's leaf_count and root."""
    write_version_1(directory, name, comment, content, expect, proof_text)
    if expect == "MEMBER_PROOF_INVALID":
        return
    proof = json.loads(proof_text)
    file_name = os.path.join(directory, name + ".txt")
    with open(file_name, encoding="utf-8", newline="") as f:
        header, body = f.read().split("\n\n", 1)
    header += "\n".join(["", "shard_index: %d" % proof["shard_index"],
                         "top_leaf_count: %d" % proof["top_tree_head"]["leaf_count"],
                         "top_root: " + proof["top_tree_head"]["root"]])
    with open(file_name, "w", encoding="utf-8", newline="") as f:
        f.write(header + "\n\n" + body)


def main():
    program, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    proofs = {}
    with tempfile.TemporaryDirectory() as scratch:
        write_files(scratch)
        run = runner(program, scratch)
        run("--keygen", "k.json")
        stores = []
        for index, (shard_id, files) in enumerate(SHARDS):
            store = "shard-%d.store" % index
            run("--seal-batch", shard_id, "frozen", *[p for p, _ in files], "--proof-store", store,
                "--tree-only")
            stores.append(store)
        run("--seal-shards", "vectors/2", "frozen", *stores, "--key", "k.json", "--no-tsa")
        for (shard_id, files), store in zip(SHARDS, stores):
            for path, _ in files:
                proofs[path] = run("--member-proof", store, path).stdout.decode()

    for index, (path, data) in enumerate(FILES):
        proof = json.loads(proofs[path])
        write(out, "shard_leaf_%d" % index,
              "the version 2 proof of %s, leaf %d of shard %d of 2, as the program wrote it"
              % (path, proof["leaf_index"], proof["shard_index"]), data, "verified",
              proofs[path])

    first_path, first_data = FILES[0]
    first = proofs[first_path]
    altered = alterer(out, first, first_data, write)

    altered("shard_altered_shard_audit_path", "the first hash of the shard's audit path changed",
            lambda p: p["shard_audit_path"].__setitem__(0, flip(p["shard_audit_path"][0])),
            "MEMBER_ROOT_MISMATCH")
    altered("shard_other_shard_index", "shard index 1 instead of 0",
            lambda p: p.update(shard_index=1), "MEMBER_ROOT_MISMATCH")
    altered("shard_altered_shard_root", "the shard's tree head with another root",
            lambda p: p["tree_head"].update(root=flip(p["tree_head"]["root"])),
            "MEMBER_ROOT_MISMATCH")
    altered("shard_altered_top_root",
            "the top tree head with another root: the shard's path no longer leads to it",
            lambda p: p["top_tree_head"].update(root=flip(p["top_tree_head"]["root"])),
            "MEMBER_ROOT_MISMATCH")
    altered("shard_version_1", "version 1 with the members of version 2",
            lambda p: p.update(version=1), "MEMBER_PROOF_INVALID")


if __name__ == "__main__":
    main()
