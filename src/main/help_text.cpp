#include "main/help_text.hpp"

#include "base/version.hpp"

namespace qeb {

std::string help_text() {
  return R"(qeb_pack_v5 seals a file into a signed, RFC 3161 time-stamped evidence pack, and
checks such packs offline.

Usage:
  qeb_pack_v5 <content> <profile> <content_id> [--key <keyfile>] [--no-tsa] [--parent <text>]
              [TSA options]
      Seal <content> into <content_id>_v5_pack.json ("/" in the identifier becomes "_").
      --key <keyfile>       sign with this key file (plain or encrypted); without it a one-time
                            key signs the pack and is dropped
      --no-tsa              no time-stamp, no network
      --parent <text>       a reference to an earlier pack, stored in "parent"
      --passphrase-file <f> the passphrase of an encrypted key file (first line)

  qeb_pack_v5 --verify <pack> [--content <file>] [--strict] [--trusted-key <hex>]...
              [--tsa-root <pem>]... [--at-signing-time] [--json] [--details]
      Check a pack: format, content hash, root, signature, fingerprint, issuer, time-stamp.
      --content <file>      the sealed file, compared with the pack's content hash
      --strict              require --content, a trusted signer and a verified time-stamp
      --trusted-key <hex>   trust this Ed25519 public key as an issuer (repeatable)
      --tsa-root <pem>      trust anchor for time-stamp tokens instead of the certificate
                            beside the program (repeatable)
      --at-signing-time     when the TSA's chain fails only because a certificate expired
                            after the token's genTime, check it as of genTime
                            (TSA_VERIFIED_AT_SIGNING_TIME)
      --json                one JSON object on standard output (docs/verify-report.schema.json)
      --details             add the token's details to the report

  qeb_pack_v5 --keygen <keyfile> [--force] [--encrypt] [--passphrase-file <f>]
      Write a new Ed25519 key file (mode 0600) and print its fingerprint.
      --force               replace an existing key file
      --encrypt             seal the key with a passphrase (scrypt and an AEAD)

  qeb_pack_v5 --key-encrypt <keyfile> [--passphrase-file <f>]
  qeb_pack_v5 --key-decrypt <keyfile> [--passphrase-file <f>]
      Convert a key file in place to the encrypted form, or back to the plain one.

  qeb_pack_v5 --tsa-export <token_file> <root_file> [TSA options]
      Time-stamp a fresh digest and write the token (DER) and the digest (hex) for
      independent checking with openssl ts -verify.

  qeb_pack_v5 --tsa-benchmark [runs] [TSA options]
      Time the TSA exchange and the token check over a number of runs (default 10) and
      print PASS or FAIL.

  qeb_pack_v5 --seal-batch <batch_id> <profile> [<path>...] [--files-from <file|->] [--null]
              [--key <keyfile>] [--passphrase-file <f>] [--no-tsa] [--parent <text>]
              [--proof-dir <dir>] [--jobs <n>] [TSA options]
      Seal many files with one signature and one time-stamp: a salted Merkle tree over their
      digests, its head in <batch_id>_v5_tree.json sealed as <batch_id>_v5_pack.json, and a
      proof per file in <batch_id>_proofs/ (docs/batch-sealing.md).
      <path>                a file, or a directory walked for its regular files
      --files-from <file|-> more paths, one a line (- for standard input)
      --null                the list's paths end with NUL instead of a line break
      --proof-dir <dir>     where the proofs go (absent or empty)
      --jobs <n>            hashing threads, 1 to 256 (default: the number of cores)

  qeb_pack_v5 --verify-member <proof> --content <file> [--strict] [--trusted-key <hex>]...
              [--tsa-root <pem>]... [--at-signing-time] [--json] [--details]
      Check that <file> is the member of a batch that <proof> names, then check the batch pack
      that the proof carries as --verify does.

  qeb_pack_v5 --help | --version

TSA options (sealing, --seal-batch, --tsa-export, --tsa-benchmark):
  --tsa <url>               a time-stamping authority to use, in order (repeatable); without
                            it, the build-time endpoint
  --tsa-ca-file <pem>       the CA bundle that authenticates TSA servers over TLS
  --tsa-root <pem>          trust anchor for the tokens (repeatable)
  --tsa-retries <n>         retries of a transient failure per TSA
  --tsa-hedge <ms>          start the next TSA when one has not answered within this time

Environment (options win): QEB_PACK_TSA, QEB_PACK_TSA_CA_FILE, QEB_PACK_TSA_ROOT,
QEB_PACK_TSA_RETRIES, QEB_PACK_TSA_HEDGE_MS, QEB_PACK_PASSPHRASE.

Exit status: 0 done; 1 verification failed, pack unreadable, export failed or benchmark FAIL;
2 usage error; 101 stopped by a fault (a diagnostic on standard error).
)";
}

std::string version_text() { return "qeb_pack_v5 " + std::string(kVersion) + "\n"; }

}  // namespace qeb
