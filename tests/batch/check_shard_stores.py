#!/usr/bin/env python3
"""Reads a sharded batch as someone without the program would, with Python's sqlite3, hashlib and
json only (tests/batch/batch_reference.py for RFC 6962's tree), from the stores of its shards, its
tree file and its batch pack (docs/batch-sealing.md, "Shards"):

- in every store: the header (application_id "QEBS", user_version 3), the shard row "sealed",
  every leaf from its member row, every stored node from the level below, the shard's root by RFC
  6962's recursion, and the audit path of every member from the stored nodes;
- the top tree: each shard's leaf H(0x02 || the shard's tree head laid out as a tree file), the
  top root by RFC 6962's recursion over the stores in the order given, each store's top-tree row
  (its head, its shard_index and its audit path, which must lead its leaf to the top root);
- the tree file, byte for byte the top tree's head laid out as a tree file, its SHA-256 the batch
  pack's content hash; the batch pack in every store the one of the pack file; and every
  member's leaf led up its audit path to its shard's root, then its shard's leaf up the store's
  top-level path to the top root, as a verifier of a proof of version 2 does.

usage: check_shard_stores.py TREE_FILE PACK_FILE STORE...
    Prints {"files": n, "shards": k, "root": hex} when every check holds; otherwise prints the
    first problem on standard error and exits 1.
"""
import hashlib
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_reference as ref  # noqa: E402

APPLICATION_ID = 0x51454253  # "QEBS"
SEALED_SHARD_VERSION = 3
NODES_PER_CHUNK = 1024


class Problem(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Problem(text)


def tree_file_text(head):
    return json.dumps(head, indent=2, sort_keys=True, ensure_ascii=False)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def level_sizes(n):
    sizes = [n]
    while sizes[-1] > 1:
        sizes.append((sizes[-1] + 1) // 2)
    return sizes


def root_from_path(index, count, leaf, path):
    """RFC 9162 section 2.1.3.2, as docs/batch-sealing.md writes it down."""
    if index >= count:
        return None
    fn, sn, r = index, count - 1, leaf
    for p in path:
        if sn == 0:
            return None
        if fn % 2 == 1 or fn == sn:
            r = ref.node_hash(p, r)
            if fn % 2 == 0:
                while fn % 2 == 0 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            r = ref.node_hash(r, p)
        fn >>= 1
        sn >>= 1
    return r if sn == 0 else None


def read_store(path):
    expect(os.path.isfile(path), "%s is not a file" % path)
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    expect(db.execute("PRAGMA application_id").fetchone()[0] == APPLICATION_ID,
           "%s: not a proof store" % path)
    expect(db.execute("PRAGMA user_version").fetchone()[0] == SEALED_SHARD_VERSION,
           "%s: not a sealed shard's store" % path)
    expect(db.execute("SELECT state FROM shard").fetchall() == [("sealed",)],
           "%s: the shard row is not 'sealed'" % path)
    heads = db.execute("SELECT algorithm, batch_id, profile, leaf_count, root FROM tree_head")
    heads = heads.fetchall()
    expect(len(heads) == 1, "%s: %d tree heads" % (path, len(heads)))
    algorithm, batch_id, profile, n, root = heads[0]
    expect(algorithm == "sha256-salted-rfc6962" and isinstance(n, int) and n >= 1,
           "%s: tree head" % path)
    head = {"algorithm": algorithm, "batch_id": batch_id, "leaf_count": n, "profile": profile,
            "root": root.hex()}
    members = db.execute(
        "SELECT leaf_index, path, salt, file_digest FROM member ORDER BY leaf_index").fetchall()
    expect([row[0] for row in members] == list(range(n)), "%s: member rows" % path)
    leaves = [ref.leaf_hash(salt, digest, p) for _, p, salt, digest in members]
    tree = ref.Tree(leaves)
    expect(tree.root() == root, "%s: the members do not lead to the shard's root" % path)
    sizes = level_sizes(n)
    levels = [[] for _ in range(len(sizes) - 1)]
    for level, chunk, hashes in db.execute(
            "SELECT level, chunk, hashes FROM node ORDER BY level, chunk"):
        expect(level < len(levels), "%s: a node row above the root" % path)
        levels[level].extend(hashes[i:i + 32] for i in range(0, len(hashes), 32))
    built = [leaves]
    while len(built[-1]) > 1:
        below = built[-1]
        above = [ref.node_hash(below[i], below[i + 1]) for i in range(0, len(below) - 1, 2)]
        if len(below) % 2:
            above.append(below[-1])
        built.append(above)
    expect(levels == built[:-1], "%s: the stored nodes are not the tree's levels" % path)
    paths = []
    for index in range(n):
        stored = [levels[lv][(index >> lv) ^ 1] for lv in range(len(levels))
                  if ((index >> lv) ^ 1) < len(levels[lv])]
        expect(stored == tree.path(index), "%s: audit path of leaf %d" % (path, index))
        paths.append(stored)
    top = db.execute("SELECT algorithm, batch_id, profile, leaf_count, root, shard_index, "
                     "audit_path FROM top_tree").fetchall()
    expect(len(top) == 1, "%s: %d top tree rows" % (path, len(top)))
    packs = db.execute("SELECT pack FROM batch_pack").fetchall()
    expect(len(packs) == 1, "%s: %d batch packs" % (path, len(packs)))
    return {"head": head, "members": members, "paths": paths, "top": top[0],
            "pack": json.loads(packs[0][0])}


def check(tree_file, pack_file, stores):
    shards = [read_store(path) for path in stores]
    top_leaves = [hashlib.sha256(b"\x02" + tree_file_text(s["head"]).encode("utf-8")).digest()
                  for s in shards]
    top_tree = ref.Tree(top_leaves)
    with open(pack_file, encoding="utf-8") as f:
        pack = json.load(f)
    algorithm, batch_id, profile, count, root, _, _ = shards[0]["top"]
    top_head = {"algorithm": algorithm, "batch_id": batch_id, "leaf_count": count,
                "profile": profile, "root": root.hex()}
    expect(algorithm == "sha256-shards-rfc6962", "top tree algorithm %r" % algorithm)
    expect(count == len(stores) and root == top_tree.root(),
           "the top tree's root is not RFC 6962's over the shards' leaves")
    with open(tree_file, "rb") as f:
        tree_bytes = f.read()
    expect(tree_bytes == tree_file_text(top_head).encode("utf-8"),
           "the tree file is not the top tree's head")
    expect(pack["content_hash"] == {"alg": "sha256",
                                    "digest": hashlib.sha256(tree_bytes).hexdigest()},
           "the batch pack does not seal the tree file")
    expect(pack["claims"] == ["qeb-batch-tree-head/1"] and pack["content_id"] == batch_id,
           "the batch pack's claims or content_id")
    files = 0
    for index, shard in enumerate(shards):
        row = shard["top"]
        expect(row[:5] == shards[0]["top"][:5], "store %d names another top tree" % index)
        expect(row[5] == index, "store %d is not shard %d" % (index, index))
        shard_path = [row[6][i:i + 32] for i in range(0, len(row[6]), 32)]
        expect(shard_path == top_tree.path(index), "store %d: its top-level path" % index)
        expect(shard["head"]["profile"] == profile, "store %d: profile" % index)
        expect(shard["pack"] == pack, "store %d holds another batch pack" % index)
        for (leaf_index, path, salt, digest), member_path in zip(shard["members"],
                                                                 shard["paths"]):
            leaf = ref.leaf_hash(salt, digest, path)
            shard_root = root_from_path(leaf_index, shard["head"]["leaf_count"], leaf,
                                        member_path)
            expect(shard_root is not None and shard_root.hex() == shard["head"]["root"],
                   "store %d: member %r" % (index, path))
            top_root = root_from_path(index, count, top_leaves[index], shard_path)
            expect(top_root == root, "store %d: member %r at the top" % (index, path))
            files += 1
    return {"files": files, "shards": len(shards), "root": root.hex(), "top_head": top_head,
            "canonical_pack": canonical(pack)}


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        result = check(sys.argv[1], sys.argv[2], sys.argv[3:])
    except (Problem, sqlite3.DatabaseError, KeyError, ValueError, TypeError) as problem:
        print(problem, file=sys.stderr)
        return 1
    print(json.dumps({k: result[k] for k in ("files", "shards", "root")}, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
