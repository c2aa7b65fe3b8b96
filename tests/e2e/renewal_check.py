#!/usr/bin/env python3
"""An independent reading of a pack's renewal chain (docs/renewal.md), with Python's own json,
hashlib and base64 and the openssl program's reading of each token.

usage: renewal_check.py digest PACK INDEX [CONTENT]
           the renewal digest of link INDEX (0: the "tsa" member's token), in hex:
           SHA-256 over the DER token followed by the canonical JSON of its "validation";
           SHA-512 over the same when a link up to INDEX re-hashed; with CONTENT, the digest of
           a re-hashed link after it: SHA-512 over CONTENT's SHA-512, the SHA-512 of the pack's
           canonical unsigned view, the token and the JSON
       renewal_check.py vectors DOC
           recomputes the canonical text and the renewal digest of every test vector of the
           block marked <!-- renewal-vectors --> in DOC (docs/renewal.md), and of the SHA-512
           vectors of the block marked <!-- rehash-vectors -->; prints one line per vector and
           exits 1 when any differs
       renewal_check.py check PACK
           one JSON object: "links", each link's genTime and messageImprint as
           `openssl ts -reply -token_in -text` prints them and its renewal digest;
           "imprints_match", true when link 0's imprint is the pack's root and each later
           link's imprint is the renewal digest of the link before, of the algorithm it must
           have: SHA-256 up to the first link with "rehash", SHA-512 from it on (each link's
           "algorithm" as openssl prints it, and its "expected_algorithm")
"""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def links_of(pack):
    tsa = pack["tsa"]
    return [tsa] + list(tsa.get("renewals", []))


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def view_sha512(pack):
    """SHA-512 of the canonical unsigned view: the text whose SHA-256 is the root."""
    view = dict(pack)
    view["root"] = ""
    view["signatures"] = [dict(view["signatures"][0], signature="")] + view["signatures"][1:]
    view.pop("tsa", None)
    return hashlib.sha512(canonical(view).encode("utf-8")).hexdigest()


def renewal_digest(link, algorithm="sha256", content_sha512=None, view=None):
    """D (SHA-256), or with "sha512" F, or with content_sha512 and view (hex) E
    (docs/renewal.md)."""
    data = base64.b64decode(link["token_b64"], validate=True)
    if "validation" in link:
        data += canonical(link["validation"]).encode("utf-8")
    if algorithm == "sha256":
        return hashlib.sha256(data).hexdigest()
    prefix = b""
    if content_sha512 is not None:
        prefix = bytes.fromhex(content_sha512) + bytes.fromhex(view)
    return hashlib.sha512(prefix + data).hexdigest()


def rehash_of(link):
    rehash = link.get("rehash")
    return rehash["content_sha512"] if rehash is not None else None


def expected_imprints(pack):
    """(algorithm, imprint) each link must carry: the root, then each link's renewal digest."""
    links = links_of(pack)
    expected = [("sha256", pack["root"])]
    algorithm = "sha256"
    for previous, link in zip(links, links[1:]):
        content = rehash_of(link)
        if content is not None:
            algorithm = "sha512"
        expected.append((algorithm, renewal_digest(previous, algorithm, content,
                                                   view_sha512(pack))))
    return expected


def openssl_reading(token_der):
    """genTime and the message imprint's bytes (hex) as openssl prints the TSTInfo."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "token.der")
        with open(path, "wb") as f:
            f.write(token_der)
        text = subprocess.run(["openssl", "ts", "-reply", "-token_in", "-in", path, "-text"],
                              check=True, capture_output=True, text=True).stdout
    gen_time = re.search(r"^Time stamp: (.*)$", text, re.M).group(1).strip()
    algorithm = re.search(r"^Hash Algorithm: (.*)$", text, re.M).group(1).strip()
    block = re.search(r"^Message data:\n((?:    .*\n)+)", text, re.M).group(1)
    imprint = ""
    for line in block.splitlines():
        # "    0000 - 8f 3b ... 41-6a ...   text": the hex bytes between " - " and the text column
        body = line.split(" - ", 1)[1][:48]
        imprint += re.sub(r"[^0-9a-f]", "", body.replace("-", " "))
    return gen_time, imprint, algorithm


def check(path):
    pack = load(path)
    result = {"links": [], "imprints_match": True}
    links = links_of(pack)
    expected = expected_imprints(pack)
    for index, link in enumerate(links):
        gen_time, imprint, algorithm = openssl_reading(
            base64.b64decode(link["token_b64"], validate=True))
        # The digest the next link carries: the next link's own, or for the newest the one a
        # plain renewal would stamp next.
        if index + 1 < len(expected):
            digest = expected[index + 1][1]
        else:
            digest = renewal_digest(link, expected[index][0])
        want_algorithm, want_imprint = expected[index]
        result["links"].append({"gen_time": gen_time, "imprint": imprint, "digest": digest,
                                "algorithm": algorithm, "expected_algorithm": want_algorithm})
        result["imprints_match"] = (result["imprints_match"] and imprint == want_imprint
                                    and algorithm == want_algorithm)
    return result


def vectors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"<!-- renewal-vectors -->\n```json\n(.*?)```", text, re.S)
    if block is None:
        print("no vector block in " + path)
        return 1
    failures = 0
    for vector in json.loads(block.group(1)):
        link = {"token_b64": base64.b64encode(bytes.fromhex(vector["token_der_hex"])).decode()}
        if "validation" in vector:
            link["validation"] = vector["validation"]
            if canonical(vector["validation"]) != vector["canonical"]:
                failures += 1
                print("canonical text differs: " + vector["name"])
        digest = renewal_digest(link)
        ok = digest == vector["digest"]
        failures += 0 if ok else 1
        print(("ok " if ok else "DIFFERS ") + vector["name"] + ": " + digest)
    block = re.search(r"<!-- rehash-vectors -->\n```json\n(.*?)```", text, re.S)
    if block is None:
        print("no rehash vector block in " + path)
        return 1
    for vector in json.loads(block.group(1)):
        link = {"token_b64": base64.b64encode(bytes.fromhex(vector["token_der_hex"])).decode()}
        if "validation" in vector:
            link["validation"] = vector["validation"]
            if canonical(vector["validation"]) != vector["canonical"]:
                failures += 1
                print("canonical text differs: " + vector["name"])
        content = vector["content_sha512"] if vector["rehash"] else None
        view = vector["view_sha512"] if vector["rehash"] else None
        digest = renewal_digest(link, "sha512", content, view)
        ok = digest == vector["digest"]
        failures += 0 if ok else 1
        print(("ok " if ok else "DIFFERS ") + vector["name"] + ": " + digest)
    return 1 if failures else 0


def main(argv):
    if len(argv) in (4, 5) and argv[1] == "digest":
        pack = load(argv[2])
        index = int(argv[3])
        links = links_of(pack)
        if len(argv) == 5:
            with open(argv[4], "rb") as f:
                content = hashlib.sha512(f.read()).hexdigest()
            print(renewal_digest(links[index], "sha512", content, view_sha512(pack)))
            return 0
        rehashed = any(rehash_of(link) is not None for link in links[1:index + 1])
        print(renewal_digest(links[index], "sha512" if rehashed else "sha256"))
        return 0
    if len(argv) == 3 and argv[1] == "vectors":
        return vectors(argv[2])
    if len(argv) == 3 and argv[1] == "check":
        print(json.dumps(check(argv[2]), sort_keys=True))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
