#!/usr/bin/env python3
"""Reads a sealed batch as someone without the program would: the tree file, the batch pack and
every proof, recomputed with hashlib and json (tests/batch/batch_reference.py for the tree).

usage: batch_check.py TREE_FILE PACK_FILE PROOF_DIR BASE_DIR
    BASE_DIR is where the proofs' paths lead (the working directory of the sealing run).
    Prints {"leaf_count": n, "paths": [...], "proofs": [...]}, the paths and the proof file names
    in leaf order, when every check holds; otherwise
    prints the first problem on standard error and exits 1.
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "batch"))
import batch_reference as ref  # noqa: E402


class Problem(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Problem(text)


def strict_load(raw):
    def no_duplicates(pairs):
        names = [name for name, _ in pairs]
        expect(len(names) == len(set(names)), "duplicate member in %r" % names)
        return dict(pairs)
    return json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def check(tree_file, pack_file, proof_dir, base_dir):
    with open(tree_file, "rb") as f:
        tree_bytes = f.read()
    with open(pack_file, "rb") as f:
        pack = strict_load(f.read())
    tree = strict_load(tree_bytes)
    expect(sorted(tree) == ["algorithm", "batch_id", "leaf_count", "profile", "root"],
           "tree head members %r" % sorted(tree))
    expect(tree["algorithm"] == "sha256-salted-rfc6962", "algorithm %r" % tree["algorithm"])
    expect(tree_bytes == json.dumps(tree, indent=2, sort_keys=True,
                                    ensure_ascii=False).encode("utf-8"),
           "the tree file is not in the pretty layout")
    expect(pack["content_hash"] == {"alg": "sha256",
                                    "digest": hashlib.sha256(tree_bytes).hexdigest()},
           "the pack's content hash is not the tree file's SHA-256")
    expect(pack["claims"] == ["qeb-batch-tree-head/1"], "claims %r" % pack["claims"])
    expect(pack["content_id"] == tree["batch_id"], "content_id is not the batch_id")
    expect(pack["profile"] == tree["profile"], "the profiles differ")

    n = tree["leaf_count"]
    members = {}
    names = {}
    for name in os.listdir(proof_dir):
        with open(os.path.join(proof_dir, name), "rb") as f:
            raw = f.read()
        proof = strict_load(raw)
        expect(raw.decode("utf-8") == canonical(proof), name + " is not canonical JSON")
        expect(sorted(proof) == ["audit_path", "batch_pack", "file_digest", "format",
                                 "leaf_index", "path", "salt", "tree_head", "version"],
               name + " members %r" % sorted(proof))
        expect(proof["format"] == "qeb-batch-proof" and proof["version"] == 1, name + " format")
        expect(name == ref.proof_file_name(proof["path"]), name + " is not the path's name")
        expect(proof["tree_head"] == tree, name + " holds another tree head")
        expect(proof["batch_pack"] == pack, name + " holds another pack")
        with open(os.path.join(base_dir, proof["path"]), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        expect(proof["file_digest"] == digest, name + " file_digest is not the file's")
        index = proof["leaf_index"]
        expect(isinstance(index, int) and 0 <= index < n and index not in members,
               name + " leaf_index %r" % index)
        members[index] = proof
        names[index] = name
    expect(sorted(members) == list(range(n)), "%d proofs for %d leaves" % (len(members), n))

    leaves = [ref.leaf_hash(bytes.fromhex(members[i]["salt"]),
                            bytes.fromhex(members[i]["file_digest"]), members[i]["path"])
              for i in range(n)]
    tree_ref = ref.Tree(leaves)
    expect(tree_ref.root().hex() == tree["root"], "the root is not the leaves' root")
    for i in range(n):
        expect(members[i]["audit_path"] == [node.hex() for node in tree_ref.path(i)],
               "audit path of leaf %d" % i)
    return {"leaf_count": n, "paths": [members[i]["path"] for i in range(n)],
            "proofs": [names[i] for i in range(n)]}


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    try:
        json.dump(check(*sys.argv[1:]), sys.stdout, ensure_ascii=False)
    except (Problem, KeyError, OSError, ValueError) as problem:
        print("batch_check: %s" % problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
