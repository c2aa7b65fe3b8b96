#!/usr/bin/env python3
"""Reads a proof store as someone without the program would, with Python's sqlite3 and hashlib
only (tests/batch/batch_reference.py for RFC 6962's tree): every leaf from its member row, every
stored node from the level below, the root by RFC 6962's recursion, the tree head against the
batch pack, the batch pack's root and its Ed25519 signature (the cryptography package), and the
audit path of every member from the stored nodes.

usage: check_proof_store.py STORE [BASE_DIR]
    Prints {"leaf_count": n, "paths": [...], "root": hex} (paths in leaf order) when every check
    holds; with BASE_DIR, the directory the recorded paths lead from, each file's SHA-256 must be
    its member's file_digest too.
usage: check_proof_store.py --proof STORE PATH
    Prints the proof of the member PATH as docs/batch-sealing.md lays out proof files, made here.
Otherwise prints the first problem on standard error and exits 1.
"""
import hashlib
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_reference as ref  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey  # noqa: E402

APPLICATION_ID = 0x51454253  # "QEBS"
VERSION = 1
NODES_PER_CHUNK = 1024


class Problem(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Problem(text)


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def strict_load(text):
    def no_duplicates(pairs):
        names = [name for name, _ in pairs]
        expect(len(names) == len(set(names)), "duplicate member in %r" % names)
        return dict(pairs)
    return json.loads(text, object_pairs_hook=no_duplicates)


def is_digest(value):
    return isinstance(value, bytes) and len(value) == 32


def open_store(path):
    expect(os.path.isfile(path), "%s is not a file" % path)
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        expect(db.execute("PRAGMA application_id").fetchone()[0] == APPLICATION_ID,
               "not a proof store")
        expect(db.execute("PRAGMA user_version").fetchone()[0] == VERSION, "not version 1")
    except (sqlite3.DatabaseError, MemoryError) as error:
        # SQLite reports some damaged files as out of memory.
        raise Problem("not a readable SQLite database: %r" % error)
    return db


def check_pack_signature(pack):
    """The pack's root over its canonical unsigned view, and the signature over the root's bytes."""
    try:
        view = dict(pack)
        view["root"] = ""
        signature = pack["signatures"][0]
        view["signatures"] = [dict(signature, signature="")] + pack["signatures"][1:]
        view.pop("tsa", None)
        root = hashlib.sha256(canonical(view).encode("utf-8")).hexdigest()
        expect(pack["root"] == root, "the batch pack's root is not its recomputed root")
        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(signature["public_key"]))
        key.verify(bytes.fromhex(signature["signature"]), bytes.fromhex(root))
    except (KeyError, IndexError, TypeError, ValueError, InvalidSignature) as error:
        raise Problem("the batch pack's signature does not hold: %r" % error)


def read_heads(db):
    heads = db.execute(
        "SELECT algorithm, batch_id, profile, leaf_count, root FROM tree_head").fetchall()
    expect(len(heads) == 1, "%d tree heads" % len(heads))
    algorithm, batch_id, profile, leaf_count, root = heads[0]
    expect(algorithm == "sha256-salted-rfc6962", "algorithm %r" % algorithm)
    expect(isinstance(batch_id, str) and isinstance(profile, str), "batch_id or profile")
    expect(isinstance(leaf_count, int) and leaf_count >= 1, "leaf_count %r" % leaf_count)
    expect(is_digest(root), "root is not 32 bytes")
    tree_head = {"algorithm": algorithm, "batch_id": batch_id, "leaf_count": leaf_count,
                 "profile": profile, "root": root.hex()}
    packs = db.execute("SELECT pack FROM batch_pack").fetchall()
    expect(len(packs) == 1 and isinstance(packs[0][0], str), "%d batch packs" % len(packs))
    pack = strict_load(packs[0][0])
    expect(isinstance(pack, dict), "the batch pack is not an object")
    tree_file = json.dumps(tree_head, indent=2, sort_keys=True, ensure_ascii=False)
    expect(pack.get("content_hash") == {
        "alg": "sha256", "digest": hashlib.sha256(tree_file.encode("utf-8")).hexdigest()},
        "the batch pack's content hash is not the tree head's")
    expect(pack.get("claims") == ["qeb-batch-tree-head/1"], "claims %r" % pack.get("claims"))
    expect(pack.get("content_id") == batch_id and pack.get("profile") == profile,
           "the batch pack's content_id and profile are not the tree head's")
    check_pack_signature(pack)
    return tree_head, pack


def level_sizes(n):
    sizes = [n]
    while sizes[-1] > 1:
        sizes.append((sizes[-1] + 1) // 2)
    return sizes


def read_levels(db, n):
    """Every stored level below the root, each a list of 32-byte hashes."""
    sizes = level_sizes(n)
    rows = db.execute("SELECT level, chunk, hashes FROM node ORDER BY level, chunk").fetchall()
    expected = [(level, chunk) for level in range(len(sizes) - 1)
                for chunk in range((sizes[level] + NODES_PER_CHUNK - 1) // NODES_PER_CHUNK)]
    expect([(level, chunk) for level, chunk, _ in rows] == expected,
           "the node rows are not one per chunk of every level below the root")
    levels = [[] for _ in range(len(sizes) - 1)]
    for level, chunk, hashes in rows:
        count = min(NODES_PER_CHUNK, sizes[level] - chunk * NODES_PER_CHUNK)
        expect(isinstance(hashes, bytes) and len(hashes) == 32 * count,
               "node chunk %d of level %d" % (chunk, level))
        levels[level].extend(hashes[i:i + 32] for i in range(0, len(hashes), 32))
    return levels


def read_members(db, n):
    rows = db.execute(
        "SELECT leaf_index, path, salt, file_digest FROM member ORDER BY leaf_index").fetchall()
    expect([row[0] for row in rows] == list(range(n)),
           "the members are not leaves 0 to %d, once each" % (n - 1))
    paths = [row[1] for row in rows]
    expect(len(set(paths)) == n, "a path is recorded twice")
    for index, path, salt, digest in rows:
        expect(isinstance(path, str) and path, "path of leaf %d" % index)
        expect(is_digest(salt) and is_digest(digest), "salt or file_digest of leaf %d" % index)
    return rows


def audit_path(levels, index):
    """The siblings of the leaf's ancestors, from the stored levels, lowest first."""
    path = []
    for level, nodes in enumerate(levels):
        sibling = (index >> level) ^ 1
        if sibling < len(nodes):
            path.append(nodes[sibling])
    return path


def check(store, base_dir=None):
    db = open_store(store)
    try:
        tree_head, _ = read_heads(db)
        n = tree_head["leaf_count"]
        levels = read_levels(db, n)
        members = read_members(db, n)
    except (sqlite3.DatabaseError, MemoryError) as error:
        raise Problem("cannot read the store: %r" % error)
    leaves = [ref.leaf_hash(salt, digest, path) for _, path, salt, digest in members]
    if levels:
        expect(levels[0] == leaves, "the stored leaves are not the members' leaves")
        for level in range(1, len(levels)):
            below = levels[level - 1]
            made = [ref.node_hash(below[i], below[i + 1]) for i in range(0, len(below) - 1, 2)]
            if len(below) % 2:
                made.append(below[-1])
            expect(levels[level] == made, "level %d is not made from level %d" % (level, level - 1))
    reference = ref.Tree(leaves)
    expect(reference.root().hex() == tree_head["root"], "the root is not the leaves' root")
    for index in range(n):
        expect(audit_path(levels, index) == reference.path(index),
               "the stored nodes give leaf %d another audit path" % index)
    if base_dir is not None:
        for _, path, _, digest in members:
            with open(os.path.join(base_dir, path), "rb") as f:
                expect(hashlib.sha256(f.read()).digest() == digest,
                       "file_digest of %s is not the file's" % path)
    return {"leaf_count": n, "paths": [row[1] for row in members], "root": tree_head["root"]}


def proof(store, path):
    check(store)
    db = open_store(store)
    tree_head, pack = read_heads(db)
    levels = read_levels(db, tree_head["leaf_count"])
    rows = db.execute("SELECT leaf_index, salt, file_digest FROM member WHERE path = ?",
                      (path,)).fetchall()
    expect(len(rows) == 1, "%d members %r" % (len(rows), path))
    index, salt, digest = rows[0]
    return canonical({
        "audit_path": [node.hex() for node in audit_path(levels, index)],
        "batch_pack": pack, "file_digest": digest.hex(), "format": "qeb-batch-proof",
        "leaf_index": index, "path": path, "salt": salt.hex(), "tree_head": tree_head,
        "version": 1})


def main():
    try:
        if len(sys.argv) == 4 and sys.argv[1] == "--proof":
            sys.stdout.write(proof(sys.argv[2], sys.argv[3]))
        elif len(sys.argv) in (2, 3):
            json.dump(check(*sys.argv[1:]), sys.stdout, ensure_ascii=False)
        else:
            sys.exit(__doc__)
    except (Problem, OSError, ValueError) as problem:
        print("check_proof_store: %s" % problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
