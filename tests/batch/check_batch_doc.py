#!/usr/bin/env python3
"""Keeps the test vectors of docs/batch-sealing.md honest: reads every value of its "Test vectors"
section and computes it again from the rules the document states, with hashlib and json only (RFC
6962 section 2.1 for the tree shape, RFC 9162 section 2.1.3.2 for checking an audit path).

usage: check_batch_doc.py DOCUMENT
    Prints one line with what was checked and exits 0, or prints every value that is wrong and
    exits 1. It also checks itself: a document with one value changed must fail.
"""
import hashlib
import json
import re
import sys


def sha256(data):
    return hashlib.sha256(data).digest()


# The canonical JSON string of pack files, written out from its escape table rather than taken
# from json.dumps, which checks the table against Python's reading below.
SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f",
                 "\r": "\\r"}


def json_string(text):
    out = []
    for c in text:
        if c in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[c])
        elif ord(c) < 0x20:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    quoted = '"' + "".join(out) + '"'
    assert quoted == json.dumps(text, ensure_ascii=False)
    return quoted


def leaf_hash(salt, file_digest, path):
    return sha256(b"\x00" + salt + file_digest + json_string(path).encode("utf-8"))


def node_hash(left, right):
    return sha256(b"\x01" + left + right)


def split_point(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(leaves):
    if len(leaves) == 1:
        return leaves[0]
    k = split_point(len(leaves))
    return node_hash(mth(leaves[:k]), mth(leaves[k:]))


def audit_path(m, leaves):
    if len(leaves) == 1:
        return []
    k = split_point(len(leaves))
    if m < k:
        return audit_path(m, leaves[:k]) + [mth(leaves[k:])]
    return audit_path(m - k, leaves[k:]) + [mth(leaves[:k])]


def root_from_path(index, count, leaf, path):
    """RFC 9162 section 2.1.3.2, step by step; None when the path does not fit."""
    if index >= count:
        return None
    fn, sn, r = index, count - 1, leaf
    for p in path:
        if sn == 0:
            return None
        if fn & 1 or fn == sn:
            r = node_hash(p, r)
            if not fn & 1:
                while not fn & 1 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            r = node_hash(r, p)
        fn >>= 1
        sn >>= 1
    return r if sn == 0 else None


def pretty_tree_head(head):
    """The tree file: two-space indentation, members in byte order, no line break at the end."""
    lines = []
    for name in sorted(head, key=lambda n: n.encode("utf-8")):
        value = head[name]
        text = str(value) if isinstance(value, int) else json_string(value)
        lines.append("  " + json_string(name) + ": " + text)
    return "{\n" + ",\n".join(lines) + "\n}"


NAME_BYTES = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")


def proof_file_name(path):
    raw = path.encode("utf-8")
    name = "".join(chr(b) if b in NAME_BYTES and not (i == 0 and b == ord(".")) else "%%%02X" % b
                   for i, b in enumerate(raw))
    if len(name) + len(".proof.json") > 240:
        return "=" + hashlib.sha256(raw).hexdigest() + ".proof.json"
    return name + ".proof.json"


def vector_section(document):
    start = document.index("\n## Test vectors\n")
    end = document.find("\n## ", start + 1)
    return document[start:] if end < 0 else document[start:end]


def read_vectors(section):
    """The "key = value" lines of the text blocks, and the one json block (the tree file)."""
    values = {}
    json_blocks = []
    for info, body in re.findall(r"```(\w+)\n(.*?)\n```", section, re.S):
        if info == "json":
            json_blocks.append(body)
            continue
        for line in body.split("\n"):
            if not line.strip():
                continue
            match = re.fullmatch(r"(\S+?)\s*= (.*)", line)
            if not match or match.group(1) in values:
                raise ValueError("not a new 'key = value' line: %r" % line)
            values[match.group(1)] = match.group(2)
    if len(json_blocks) != 1:
        raise ValueError("expected one json block (the tree file), found %d" % len(json_blocks))
    return values, json_blocks[0]


class Checker:
    def __init__(self, values):
        self.values = values
        self.used = set()
        self.problems = []

    def get(self, key):
        self.used.add(key)
        if key not in self.values:
            self.problems.append("missing: " + key)
            return None
        return self.values[key]

    def has(self, key):
        return key in self.values

    def string(self, key):
        """A value written as a JSON string, which must be its canonical form."""
        text = self.get(key)
        if text is None:
            return None
        value = json.loads(text)
        self.expect(key + " as written", text, json_string(value))
        return value

    def hex(self, key):
        text = self.get(key)
        return None if text is None else bytes.fromhex(text)

    def expect(self, key, written, computed):
        if written != computed:
            self.problems.append("%s: the document has %s, computed %s" % (key, written, computed))

    def expect_hex(self, key, computed):
        self.expect(key, self.get(key), computed.hex())


def check_tree(c, prefix, leaves, root):
    n = len(leaves)
    c.expect(prefix + "root", c.get(prefix + "root"), root.hex())
    for key in [k for k in c.values if k.startswith(prefix + "mth[")]:
        a, b = map(int, re.fullmatch(re.escape(prefix) + r"mth\[(\d+):(\d+)\]", key).groups())
        c.expect_hex(key, mth(leaves[a:b]))
    listed = sorted({int(k[len(prefix) + 11:].split("]")[0]) for k in c.values
                     if k.startswith(prefix + "audit_path[")})
    if not listed:
        c.problems.append("no audit path for " + (prefix or "the batch"))
    for m in listed:
        expected = audit_path(m, leaves)
        written = []
        while c.has("%saudit_path[%d][%d]" % (prefix, m, len(written))):
            written.append(c.hex("%saudit_path[%d][%d]" % (prefix, m, len(written))))
        c.expect("%saudit_path[%d]" % (prefix, m), [w.hex() for w in written],
                 [e.hex() for e in expected])
        found = root_from_path(m, n, leaves[m], written)
        c.expect("%sroot from audit_path[%d]" % (prefix, m), found and found.hex(), root.hex())


def check(document):
    """Every problem of the document's vectors, as lines of text (none when all hold)."""
    try:
        values, tree_file = read_vectors(vector_section(document))
    except ValueError as error:
        return [str(error)]
    c = Checker(values)
    leaves = []
    i = 0
    while c.has("content[%d]" % i):
        content = c.hex("content[%d]" % i)
        path = c.string("path[%d]" % i)
        salt = c.hex("salt[%d]" % i)
        c.expect_hex("salt[%d]" % i, bytes(range(32 * i, 32 * i + 32)))
        c.expect_hex("path_utf8[%d]" % i, json_string(path).encode("utf-8"))
        digest = sha256(content)
        c.expect_hex("file_digest[%d]" % i, digest)
        leaves.append(leaf_hash(salt, digest, path))
        c.expect_hex("leaf[%d]" % i, leaves[-1])
        i += 1
    if not leaves:
        return ["no files in the vectors"]
    root = mth(leaves)
    c.expect("leaf_count", c.get("leaf_count"), str(len(leaves)))
    check_tree(c, "", leaves, root)

    head = {"algorithm": "sha256-salted-rfc6962", "batch_id": c.string("batch_id"),
            "leaf_count": len(leaves), "profile": c.string("profile"), "root": root.hex()}
    c.expect("tree file", tree_file, pretty_tree_head(head))
    c.expect("tree file as Python writes it", tree_file,
             json.dumps(head, indent=2, sort_keys=True, ensure_ascii=False))
    c.expect("tree_file_name", c.get("tree_file_name"),
             head["batch_id"].replace("/", "_") + "_v5_tree.json")
    c.expect_hex("tree_file_sha256", sha256(tree_file.encode("utf-8")))

    t7 = [sha256(b"leaf %d" % i) for i in range(7)]
    for i, leaf in enumerate(t7):
        c.expect_hex("t7.leaf[%d]" % i, leaf)
    check_tree(c, "t7.", t7, mth(t7))

    k = 0
    while c.has("name_of[%d]" % k):
        c.expect("name[%d]" % k, c.get("name[%d]" % k), proof_file_name(c.string("name_of[%d]" % k)))
        k += 1
    unused = sorted(set(values) - c.used)
    if unused:
        c.problems.append("values no rule checks: " + ", ".join(unused))
    return c.problems


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        document = f.read()
    problems = check(document)
    if problems:
        print("\n".join(problems))
        return 1
    # The check must see a change: one hex digit of a leaf, of an audit path node, of the tree
    # file, and a proof file name.
    section = vector_section(document)
    changes = [("fd659c390ab4", "fd659c390ab5"),
               ("audit_path[2][0]    = 8b", "audit_path[2][0]    = 9b"),
               ('"leaf_count": 3', '"leaf_count": 4'),
               ("docs%2Fb.txt.proof", "docs%2fb.txt.proof")]
    for old, new in changes:
        if old not in section:
            print("self-check: %r is not in the vectors" % old)
            return 1
        if not check(document.replace(section, section.replace(old, new, 1))):
            print("self-check: changing %r to %r went unnoticed" % (old, new))
            return 1
    print("%s: every test vector holds" % sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
