#!/usr/bin/env python3
"""An independent reading of a batch, written with hashlib and json from RFC 6962 / RFC 9162, for
the tests to check the program against.

    leaf  = SHA-256(0x00 || salt || file digest || JSON string of the path)
    node  = SHA-256(0x01 || left || right)
    tree  = RFC 6962 section 2.1 MTH (left subtree: the largest power of two below n)
    path  = RFC 6962 section 2.1.1 PATH, lowest sibling first

usage: batch_reference.py vectors < request.json
    request: {"tree_sizes": [n, ...], "leaves": [{"salt", "file_digest", "path"}, ...],
              "names": [path, ...]}
    prints {"trees": [{"leaf_count", "leaves", "root", "paths"}], "leaves": [hex, ...],
            "names": [proof file name, ...]}; tree n has the leaves SHA-256("leaf <i>").
"""
import functools
import hashlib
import json
import sys


def sha256(data):
    return hashlib.sha256(data).digest()


def json_string(text):
    """The canonical JSON text of a string: Python's escapes are the canonical ones."""
    return json.dumps(text, ensure_ascii=False)


def leaf_hash(salt, file_digest, path):
    return sha256(b"\x00" + salt + file_digest + json_string(path).encode("utf-8"))


def node_hash(left, right):
    return sha256(b"\x01" + left + right)


def split_point(n):
    """The largest power of two smaller than n (n > 1)."""
    k = 1
    while k * 2 < n:
        k *= 2
    return k


class Tree:
    """MTH and PATH of RFC 6962 over a list of leaf hashes, by the recursive definitions."""

    def __init__(self, leaves):
        self.leaves = list(leaves)

    @functools.lru_cache(maxsize=None)
    def mth(self, start, end):
        if end - start == 1:
            return self.leaves[start]
        k = split_point(end - start)
        return node_hash(self.mth(start, start + k), self.mth(start + k, end))

    def root(self):
        return self.mth(0, len(self.leaves))

    def path(self, m, start=0, end=None):
        end = len(self.leaves) if end is None else end
        if end - start == 1:
            return []
        k = split_point(end - start)
        if m < k:
            return self.path(m, start, start + k) + [self.mth(start + k, end)]
        return self.path(m - k, start + k, end) + [self.mth(start, start + k)]


NAME_BYTES = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")


def proof_file_name(path):
    """Bytes outside A-Z a-z 0-9 - _ . (and a leading ".") as %XX; past 240 bytes with the suffix,
    "=" and the SHA-256 of the path instead."""
    raw = path.encode("utf-8")
    name = "".join(
        chr(b) if b in NAME_BYTES and not (i == 0 and b == ord(".")) else "%%%02X" % b
        for i, b in enumerate(raw))
    if len(name) + len(".proof.json") > 240:
        return "=" + hashlib.sha256(raw).hexdigest() + ".proof.json"
    return name + ".proof.json"


def vectors(request):
    trees = []
    for n in request.get("tree_sizes", []):
        tree = Tree(sha256(b"leaf %d" % i) for i in range(n))
        trees.append({
            "leaf_count": n,
            "leaves": [leaf.hex() for leaf in tree.leaves],
            "root": tree.root().hex(),
            "paths": [[node.hex() for node in tree.path(m)] for m in range(n)],
        })
    leaves = [
        leaf_hash(bytes.fromhex(leaf["salt"]), bytes.fromhex(leaf["file_digest"]),
                  leaf["path"]).hex() for leaf in request.get("leaves", [])
    ]
    names = [proof_file_name(path) for path in request.get("names", [])]
    return {"trees": trees, "leaves": leaves, "names": names}


def main():
    if sys.argv[1:] != ["vectors"]:
        sys.exit(__doc__)
    json.dump(vectors(json.load(sys.stdin)), sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
