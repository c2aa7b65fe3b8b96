#!/usr/bin/env python3
"""Keeps the shard test vectors of docs/batch-sealing.md honest: reads every value of its "Shard
test vectors" section and computes it again from the rules the document states, with hashlib and
json only (tests/batch/check_batch_doc.py for the leaves, RFC 6962's tree and RFC 9162's check of
an audit path).

usage: check_shard_doc.py DOCUMENT
    Prints one line and exits 0, or prints every value that is wrong and exits 1. It also checks
    itself: a document with one value changed must fail.
usage: check_shard_doc.py --print
    Prints the values as the section lays them out (to write the section).
"""
import hashlib
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_batch_doc as doc  # noqa: E402

# The inputs: three shards of batch "demo/shards", profile "legal".
SHARDS = [
    ("demo/shards/0", [(b"alpha\n", "a.txt"), (b"bravo\n", "docs/b.txt"),
                       (b"charlie\n", "notes/caf\u00e9 \"v2\".txt")]),
    ("demo/shards/1", [(b"delta\n", "e.txt")]),
    ("demo/shards/2", [(b"echo\n", "f.txt"), (b"foxtrot\n", "g.txt")]),
]
BATCH_ID = "demo/shards"
PROFILE = "legal"


def tree_file(head):
    return json.dumps(head, indent=2, sort_keys=True, ensure_ascii=False)


def compute():
    """Every value of the section, in its order, and the top tree file."""
    values = []
    top_leaves = []
    salt_number = 0
    shard_trees = []
    for j, (shard_id, files) in enumerate(SHARDS):
        leaves = []
        for content, path in files:
            salt = bytes(range(32 * salt_number, 32 * salt_number + 32))
            salt_number += 1
            leaves.append(doc.leaf_hash(salt, doc.sha256(content), path))
        root = doc.mth(leaves)
        shard_trees.append((files, leaves))
        head = {"algorithm": "sha256-salted-rfc6962", "batch_id": shard_id,
                "leaf_count": len(leaves), "profile": PROFILE, "root": root.hex()}
        text = tree_file(head).encode("utf-8")
        top_leaves.append(doc.sha256(b"\x02" + text))
        values += [("shard[%d].batch_id" % j, doc.json_string(shard_id)),
                   ("shard[%d].leaf_count" % j, str(len(leaves))),
                   ("shard[%d].root" % j, root.hex()),
                   ("shard[%d].tree_file_sha256" % j, doc.sha256(text).hex()),
                   ("top.leaf[%d]" % j, top_leaves[-1].hex())]
    top_root = doc.mth(top_leaves)
    values += [("top.mth[0:2]", doc.mth(top_leaves[0:2]).hex()), ("top.root", top_root.hex())]
    for j in range(len(top_leaves)):
        for k, node in enumerate(doc.audit_path(j, top_leaves)):
            values.append(("top.audit_path[%d][%d]" % (j, k), node.hex()))
        found = doc.root_from_path(j, len(top_leaves), top_leaves[j],
                                   doc.audit_path(j, top_leaves))
        assert found == top_root
    top_head = {"algorithm": "sha256-shards-rfc6962", "batch_id": BATCH_ID,
                "leaf_count": len(top_leaves), "profile": PROFILE, "root": top_root.hex()}
    top_text = tree_file(top_head)
    values.append(("top.tree_file_sha256", doc.sha256(top_text.encode("utf-8")).hex()))
    # The member "g.txt" of shard 2, through both levels.
    files, leaves = shard_trees[2]
    values += [("g.audit_path[0]", doc.audit_path(1, leaves)[0].hex()),
               ("g.shard_root", doc.root_from_path(1, 2, leaves[1],
                                                   doc.audit_path(1, leaves)).hex())]
    return values, top_text


def section_of(document):
    start = document.index("\n## Shard test vectors\n")
    end = document.find("\n## ", start + 1)
    return document[start:] if end < 0 else document[start:end]


def check(document):
    try:
        section = section_of(document)
    except ValueError:
        return ["no Shard test vectors section"]
    blocks = re.findall(r"```(\w+)\n(.*?)\n```", section, re.S)
    written = {}
    json_blocks = []
    for info, body in blocks:
        if info == "json":
            json_blocks.append(body)
            continue
        for line in body.split("\n"):
            match = re.fullmatch(r"(\S+?)\s*= (.*)", line)
            if match:
                written[match.group(1)] = match.group(2)
    values, top_text = compute()
    problems = []
    for key, value in values:
        if written.get(key) != value:
            problems.append("%s: the document has %s, computed %s" % (key, written.get(key), value))
    unused = sorted(set(written) - {key for key, _ in values})
    if unused:
        problems.append("values no rule checks: " + ", ".join(unused))
    if json_blocks != [top_text]:
        problems.append("the top tree file is not the one json block of the section")
    return problems


def main():
    if sys.argv[1:] == ["--print"]:
        values, top_text = compute()
        width = max(len(key) for key, _ in values)
        for key, value in values:
            print("%s = %s" % (key.ljust(width), value))
        print(top_text)
        return 0
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        document = f.read()
    problems = check(document)
    if problems:
        print("\n".join(problems))
        return 1
    section = section_of(document)
    values, _ = compute()
    changed = values[4][1]  # top.leaf[0]
    altered = section.replace(changed, changed[:-1] + ("0" if changed[-1] != "0" else "1"), 1)
    if not check(document.replace(section, altered)):
        print("self-check: a changed top leaf went unnoticed")
        return 1
    print("%s: every shard test vector holds" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
