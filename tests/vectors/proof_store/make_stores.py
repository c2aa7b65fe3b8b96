#!/usr/bin/env python3
"""Writes the frozen proof stores of this folder: the program seals the five files of
../batch_proof once as a batch with --proof-store and once as two shards (--tree-only, then
--seal-shards), and --member-proof gives each file's proof from its store. Kept with the stores:
each proof as written then, the batch packs and tree files, and the files' bytes (members.json).

usage: make_stores.py PROGRAM OUTPUT_DIR

The key, salts and sealing time are new on every run: the committed files were written once and
are frozen; the script is kept to show how.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "batch_proof"))
from make_vectors import FILES, proof_name, runner, write_files  # noqa: E402

BATCHES = [
    # (store, the batch it belongs to, its files)
    ("batch.store", "vectors/3", FILES),
    ("shard-0.store", "vectors/4", FILES[:3]),
    ("shard-1.store", "vectors/4", FILES[3:]),
]


def main():
    program, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    members = {}
    with tempfile.TemporaryDirectory() as scratch:
        write_files(scratch)
        run = runner(program, scratch)
        run("--keygen", "k.json")
        run("--seal-batch", "vectors/3", "frozen", *[p for p, _ in FILES], "--key", "k.json",
            "--no-tsa", "--proof-store", "batch.store")
        for index, (store, _, files) in enumerate(BATCHES[1:]):
            run("--seal-batch", "vectors/4/shard-%d" % index, "frozen", *[p for p, _ in files],
                "--proof-store", store, "--tree-only")
        run("--seal-shards", "vectors/4", "frozen", "shard-0.store", "shard-1.store", "--key",
            "k.json", "--no-tsa")
        for store, batch, files in BATCHES:
            proofs = os.path.join(out, os.path.splitext(store)[0] + "_proofs")
            os.makedirs(proofs, exist_ok=True)
            for path, data in files:
                proof = run("--member-proof", store, path).stdout
                with open(os.path.join(proofs, proof_name(path)), "wb") as f:
                    f.write(proof)
                members.setdefault(path, data.hex())
            shutil.copyfile(os.path.join(scratch, store), os.path.join(out, store))
        for name in ("vectors_3_v5_pack.json", "vectors_3_v5_tree.json",
                     "vectors_4_v5_pack.json", "vectors_4_v5_tree.json"):
            shutil.copyfile(os.path.join(scratch, name), os.path.join(out, name))
    with open(os.path.join(out, "members.json"), "w", encoding="utf-8") as f:
        json.dump({"stores": {store: [p for p, _ in files] for store, _, files in BATCHES},
                   "content_hex": members}, f, indent=2, ensure_ascii=False, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
