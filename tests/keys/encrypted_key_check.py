#!/usr/bin/env python3
"""Opens an encrypted key file with Python's hashlib.scrypt and the cryptography package's
ChaCha20Poly1305, independently of the program's own code.

usage: encrypted_key_check.py KEY_FILE PASSPHRASE_FILE

The passphrase is the whole of PASSPHRASE_FILE (bytes). The associated data is the canonical JSON
of every member but "ciphertext" (sorted keys, no white space), as Python's json module writes it.
Prints one JSON object: "derived_key" (hex of the scrypt output), "seed" (hex of the decrypted
seed), "reencrypted" (hex of the seed encrypted again under the same key, nonce and associated
data: it must equal the file's "ciphertext"), "associated_data" (the text), "public" (the public
key that the cryptography package derives from the seed).
"""
import hashlib
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        document = json.load(f)
    with open(sys.argv[2], "rb") as f:
        passphrase = f.read()
    kdf = document["kdf"]
    assert kdf["name"] == "scrypt" and document["aead"]["name"] == "chacha20-poly1305"
    key = hashlib.scrypt(passphrase, salt=bytes.fromhex(kdf["salt"]), n=kdf["n"], r=kdf["r"],
                         p=kdf["p"], maxmem=2**30, dklen=32)
    bound = {name: value for name, value in document.items() if name != "ciphertext"}
    associated_data = json.dumps(bound, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    nonce = bytes.fromhex(document["aead"]["nonce"])
    aead = ChaCha20Poly1305(key)
    seed = aead.decrypt(nonce, bytes.fromhex(document["ciphertext"]), associated_data.encode())
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)
    json.dump({
        "derived_key": key.hex(),
        "seed": seed.hex(),
        "reencrypted": aead.encrypt(nonce, seed, associated_data.encode()).hex(),
        "associated_data": associated_data,
        "public": public.hex(),
    }, sys.stdout)


if __name__ == "__main__":
    main()
