#!/usr/bin/env python3
"""Writes the encrypted key file vectors of this folder with Python's hashlib.scrypt and the
cryptography package (Ed25519, ChaCha20Poly1305), independently of the program's own code.

usage: make_vectors.py OUTPUT_DIR

Each vector is a header of "name: value" lines, a blank line, and the key file's bytes. The salts
and nonces are fixed, so the output is the same on every run: the committed files were written by
this script and are frozen; the script is kept to show how.
"""
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# RFC 8032 section 7.1, TEST 1 and TEST 2 secret keys.
SEED_1 = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
SEED_2 = bytes.fromhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
PASSPHRASE = b"correct horse battery staple"


def public_of(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)


def pretty(document):
    # The pretty layout of the program's pack and key files.
    return json.dumps(document, indent=2, sort_keys=True, ensure_ascii=False)


def canonical(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def key_file(seed, passphrase, salt, nonce, n, r, p, public=None, edit=None):
    """The key file's members; `public` (another key's) is stored instead of the seed's own, and
    `edit` changes the members before the associated data is made (so the tag covers the edit)."""
    public = public if public is not None else public_of(seed)
    document = {
        "aead": {"name": "chacha20-poly1305", "nonce": nonce.hex()},
        "fingerprint": hashlib.sha256(public).hexdigest()[:16],
        "format": "qeb_pack_v5 encrypted key",
        "kdf": {"n": n, "name": "scrypt", "p": p, "r": r, "salt": salt.hex()},
        "public": public.hex(),
        "version": 1,
    }
    if edit:
        edit(document)
    key = hashlib.scrypt(passphrase, salt=salt, n=n, r=r, p=p, maxmem=2**30, dklen=32)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, seed, canonical(document).encode())
    document["ciphertext"] = sealed.hex()
    return document


def write(directory, name, comment, header, document):
    lines = ["# " + line for line in comment] + ["%s: %s" % pair for pair in header]
    text = "\n".join(lines) + "\n\n" + (document if isinstance(document, str) else pretty(document))
    with open(os.path.join(directory, name + ".txt"), "w", encoding="utf-8", newline="") as f:
        f.write(text)


def success(seed):
    return [("seed", seed.hex()), ("public", public_of(seed).hex())]


def error(detail):
    return [("error", detail)]


def main():
    out = sys.argv[1]
    salt = bytes(range(16))
    nonce = bytes(range(0xa0, 0xac))
    cheap = key_file(SEED_1, PASSPHRASE, salt, nonce, 1024, 8, 1)
    pw = [("passphrase", PASSPHRASE.hex())]

    write(out, "cheap_parameters", ["scrypt N=1024 r=8 p=1, a 16-byte salt"], pw + success(SEED_1),
          cheap)
    write(out, "default_parameters", ["scrypt N=2^17 r=8 p=1: what the program writes"],
          pw + success(SEED_2),
          key_file(SEED_2, PASSPHRASE, bytes(range(0x10, 0x20)), nonce, 1 << 17, 8, 1))
    utf8 = "pässwörd ✓".encode()
    write(out, "utf8_passphrase_longest_salt",
          ["a passphrase of non-ASCII UTF-8 bytes, a 64-byte salt, N=16 r=1 p=1"],
          [("passphrase", utf8.hex())] + success(SEED_2),
          key_file(SEED_2, utf8, bytes(range(64)), nonce, 16, 1, 1))
    write(out, "smallest_parameters", ["scrypt N=2 r=1 p=1, a one-byte passphrase"],
          [("passphrase", b"x".hex())] + success(SEED_1),
          key_file(SEED_1, b"x", salt, nonce, 2, 1, 1))
    write(out, "largest_work",
          ["scrypt N=2^14 r=16 p=16: work N r p = 2^22, the most the reader accepts"],
          pw + success(SEED_1), key_file(SEED_1, PASSPHRASE, salt, nonce, 1 << 14, 16, 16))

    damaged = "wrong passphrase or damaged file"
    write(out, "wrong_passphrase", ["the cheap file, opened with another passphrase"],
          [("passphrase", b"correct horse battery stapler".hex())] + error(damaged), cheap)

    def altered(name, comment, change, detail=damaged):
        document = json.loads(json.dumps(cheap))
        change(document)
        write(out, name, [comment], pw + error(detail), document)

    def flip(text, index):
        return text[:index] + ("0" if text[index] != "0" else "1") + text[index + 1:]

    altered("altered_ciphertext", "the first ciphertext byte changed",
            lambda d: d.update(ciphertext=flip(d["ciphertext"], 0)))
    altered("altered_tag", "the last byte of the Poly1305 tag changed",
            lambda d: d.update(ciphertext=flip(d["ciphertext"], 95)))
    altered("altered_nonce", "the nonce changed: associated data and the key stream differ",
            lambda d: d["aead"].update(nonce=flip(d["aead"]["nonce"], 0)))
    altered("altered_kdf_n", "N=2048 instead of 1024: another key, and other associated data",
            lambda d: d["kdf"].update(n=2048))
    altered("altered_salt", "the salt changed",
            lambda d: d["kdf"].update(salt=flip(d["kdf"]["salt"], 31)))
    other = public_of(SEED_2)
    altered("swapped_public_key", "another public key and its fingerprint put in",
            lambda d: d.update(public=other.hex(),
                               fingerprint=hashlib.sha256(other).hexdigest()[:16]))
    altered("fingerprint_not_of_public", "the fingerprint of another key",
            lambda d: d.update(fingerprint=hashlib.sha256(other).hexdigest()[:16]),
            "\"fingerprint\" is not the fingerprint of \"public\"")
    altered("unknown_member", "a member the format does not have",
            lambda d: d.update(comment="x"), "the file has an unexpected member \"comment\"")
    altered("scrypt_n_too_large", "N=2^21, above the bound",
            lambda d: d["kdf"].update(n=1 << 21),
            "scrypt parameter N is 2097152, want a power of two from 2 to 1048576")
    altered("salt_too_short", "a 15-byte salt",
            lambda d: d["kdf"].update(salt=d["kdf"]["salt"][:30]),
            "\"kdf\" member \"salt\" is 15 bytes, want 16 to 64")
    altered("uppercase_hex_nonce", "the nonce in uppercase hex",
            lambda d: d["aead"].update(nonce=d["aead"]["nonce"].upper()),
            "\"aead\" member \"nonce\" is not lowercase hex")
    altered("version_2", "version 2", lambda d: d.update(version=2),
            "\"version\" is not 1 (unsupported)")
    write(out, "seed_not_of_public",
          ["a genuine ciphertext whose seed is not the stored public key's, under that key"],
          pw + error("the decrypted seed does not give the stored public key"),
          key_file(SEED_1, PASSPHRASE, salt, nonce, 1024, 8, 1, public=other))


if __name__ == "__main__":
    main()
