#!/usr/bin/env python3
"""An independent reading of a pack's renewal chain (docs/renewal.md), with Python's own json,
hashlib and base64 and the openssl program's reading of each token.

usage: renewal_check.py digest PACK INDEX
           the renewal digest of link INDEX (0: the "tsa" member's token), in hex:
           SHA-256 over the DER token followed by the canonical JSON of its "validation"
       renewal_check.py vectors DOC
           recomputes the canonical text and the renewal digest of every test vector of the
           block marked <!-- renewal-vectors --> in DOC (docs/renewal.md); prints one line per
           vector and exits 1 when any differs
       renewal_check.py check PACK
           one JSON object: "links", each link's genTime and messageImprint as
           `openssl ts -reply -token_in -text` prints them and its renewal digest;
           "imprints_match", true when link 0's imprint is the pack's root and each later
           link's imprint is the renewal digest of the link before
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


def renewal_digest(link):
    data = base64.b64decode(link["token_b64"], validate=True)
    if "validation" in link:
        data += canonical(link["validation"]).encode("utf-8")
    return hashlib.sha256(data).hexdigest()


def openssl_reading(token_der):
    """genTime and the message imprint's bytes (hex) as openssl prints the TSTInfo."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "token.der")
        with open(path, "wb") as f:
            f.write(token_der)
        text = subprocess.run(["openssl", "ts", "-reply", "-token_in", "-in", path, "-text"],
                              check=True, capture_output=True, text=True).stdout
    gen_time = re.search(r"^Time stamp: (.*)$", text, re.M).group(1).strip()
    block = re.search(r"^Message data:\n((?:    .*\n)+)", text, re.M).group(1)
    imprint = ""
    for line in block.splitlines():
        # "    0000 - 8f 3b ... 41-6a ...   text": the hex bytes between " - " and the text column
        body = line.split(" - ", 1)[1][:48]
        imprint += re.sub(r"[^0-9a-f]", "", body.replace("-", " "))
    return gen_time, imprint


def check(path):
    pack = load(path)
    result = {"links": [], "imprints_match": True}
    expected = pack["root"]
    for link in links_of(pack):
        gen_time, imprint = openssl_reading(base64.b64decode(link["token_b64"], validate=True))
        digest = renewal_digest(link)
        result["links"].append({"gen_time": gen_time, "imprint": imprint, "digest": digest})
        result["imprints_match"] = result["imprints_match"] and imprint == expected
        expected = digest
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
    return 1 if failures else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "digest":
        print(renewal_digest(links_of(load(argv[2]))[int(argv[3])]))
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
