/*
 * Builds the command-line table of each mode: its word, positionals, options, usage and help
 * texts. Options shared by several modes are constants or small arrays, and two helpers append the
 * arrays to a mode's own list. Each public accessor keeps its finished grammar in a function-local
 * static, built on the first call and shared by reference afterwards. every_mode_grammar points at
 * these same objects, so a reader of the whole list and a mode's driver see one table.
 */
#include "driver/mode_grammars.hpp"

#include <vector>

namespace qeb {
namespace {

// The fields in order: name, placeholder of the value (empty for a flag), whether it may be
// repeated, range of a number, environment variable, help text. The limits appear again in the
// help text, so a change to NumberRange{0, 10}, say, has to be made in both.
constexpr OptionSpec kTsaOptions[] = {
    {kTsaOption, "<url>", true, std::nullopt, "QEB_PACK_TSA",
     "a time-stamping authority to use, in order (repeatable); without it, the build-time "
     "endpoint"},
    {kTsaCaFileOption, "<pem>", false, std::nullopt, "QEB_PACK_TSA_CA_FILE",
     "the CA bundle that authenticates TSA servers over TLS"},
    {kTsaRootOption, "<pem>", true, std::nullopt, "QEB_PACK_TSA_ROOT",
     "trust anchor for the tokens (repeatable)"},
    {kTsaRetriesOption, "<n>", false, NumberRange{0, 10}, "QEB_PACK_TSA_RETRIES",
     "retries of a transient failure per TSA, 0 to 10 (default: 2 with a chosen TSA, else 0)"},
    {kTsaHedgeOption, "<ms>", false, NumberRange{1, 60000}, "QEB_PACK_TSA_HEDGE_MS",
     "start the next TSA when one has not answered within this many milliseconds, 1 to 60000"},
    {kTsaTimeoutOption, "<s>", false, NumberRange{1, 600}, "QEB_PACK_TSA_TIMEOUT",
     "end each attempt at a TSA after this many seconds, 1 to 600 (default: 120)"},
};

// The empty fifth field says that, unlike the TSA options, --key has no environment variable in
// the table.
constexpr OptionSpec kKeyOption = {"--key",
                                   "<keyfile>",
                                   false,
                                   std::nullopt,
                                   "",
                                   "sign with this key file (plain or encrypted); without it a "
                                   "one-time key signs the pack and is dropped"};
constexpr OptionSpec kNoTsaOption = {"--no-tsa",   "", false,
                                     std::nullopt, "", "no time-stamp, no network"};
// --key, --no-tsa and --parent are each taken by plain sealing, --seal-batch and --seal-shards, so
// a change to one of these constants reaches all three.
constexpr OptionSpec kParentOption = {
    "--parent",   "<text>", false,
    std::nullopt, "",       "a reference to an earlier pack, stored in \"parent\""};
// Used by the sealing modes, --keygen and the two key conversions. --public-key leaves it out, as
// it needs no passphrase.
constexpr OptionSpec kPassphraseFile = {
    kPassphraseFileOption, "<f>", false,
    std::nullopt,          "",    "the passphrase of an encrypted key file (first line)"};

// Long-term validation material for the token of a sealing or --tsa-export run.
constexpr OptionSpec kLtvOptions[] = {
    {kLtvOption, "", false, std::nullopt, "",
     "gather the token's validation material (its chain, OCSP or CRLs) and store it with the "
     "token"},
    {kLtvRequiredOption, "", false, std::nullopt, "",
     "as --ltv, and a token whose material is incomplete is a TSA failure"},
    {kTsaChainOption, "<pem>", false, std::nullopt, "",
     "intermediate certificates for the token's check and its validation material"},
};

// Appends to its own copy, so a mode's options stay in front of the shared ones. A mode that calls
// this must not list --tsa-chain itself, or its table would hold the option twice; --ltv-fix has
// its own entry and does not call it.
std::vector<OptionSpec> with_ltv_options(std::vector<OptionSpec> options) {
  options.insert(options.end(), std::begin(kLtvOptions), std::end(kLtvOptions));
  return options;
}

// The checks --verify and --verify-member share.
std::vector<OptionSpec> verification_options(std::string_view content_help) {
  // --tsa-root is written out here because the rest of kTsaOptions is about asking a TSA, which a
  // check does not do. Its name and environment variable must stay the same as there. The help for
  // --content is a parameter since --verify can do without the file and --verify-member cannot.
  return {
      {"--content", "<file>", false, std::nullopt, "", content_help},
      {"--strict", "", false, std::nullopt, "",
       "require --content, a trusted signer and a verified time-stamp"},
      {"--trusted-key", "<hex>", true, std::nullopt, "",
       "trust this Ed25519 public key as an issuer (repeatable)"},
      {kTsaRootOption, "<pem>", true, std::nullopt, "QEB_PACK_TSA_ROOT",
       "trust anchor for time-stamp tokens instead of the certificate beside the program "
       "(repeatable)"},
      {"--at-signing-time", "", false, std::nullopt, "",
       "when the TSA's chain fails only because a certificate expired after the token's genTime, "
       "check it as of genTime (TSA_VERIFIED_AT_SIGNING_TIME)"},
      {"--at", "<time>", false, std::nullopt, "",
       "judge the time-stamp as of this UTC instant (YYYY-MM-DDThh:mm:ssZ) instead of now"},
      {"--require-ltv", "", false, std::nullopt, "",
       "with --strict, fail a time-stamp without validation material (TSA_LTV_MISSING)"},
      {"--json", "", false, std::nullopt, "",
       "one JSON object on standard output (docs/verify-report.schema.json)"},
      {"--details", "", false, std::nullopt, "", "add the token's details to the report"},
  };
}

// Must not be combined with verification_options, which has its own --tsa-root.
std::vector<OptionSpec> with_tsa_options(std::vector<OptionSpec> options) {
  options.insert(options.end(), std::begin(kTsaOptions), std::end(kTsaOptions));
  return options;
}

// The calls nest from the inside out: four options of its own, six for the TSA, three for
// validation material, 13 in that order. No mode word is set, because a sealing command starts
// directly with <content>.
ModeGrammar make_seal() {
  ModeGrammar g;
  g.form = GrammarForm::kOriginal;
  g.positionals = {"<content>", "<profile>", "<content_id>"};
  g.options = with_ltv_options(
      with_tsa_options({kKeyOption, kNoTsaOption, kParentOption, kPassphraseFile}));
  g.summary =
      "Seal <content> into <content_id>_v5_pack.json (\"/\" in the identifier becomes "
      "\"_\").";
  return g;
}

// The five kOriginal grammars (sealing, --verify, --keygen, --tsa-export, --tsa-benchmark) set no
// missing_positionals, and of them only --keygen sets a usage text. The other grammars set both.
ModeGrammar make_verify() {
  ModeGrammar g;
  g.mode_word = "--verify";
  g.form = GrammarForm::kOriginal;
  g.positionals = {"<pack>"};
  g.options = verification_options("the sealed file, compared with the pack's content hash");
  g.summary =
      "Check a pack: format, content hash, root, signature, fingerprint, issuer, "
      "time-stamp.";
  return g;
}

ModeGrammar make_keygen() {
  ModeGrammar g;
  g.mode_word = "--keygen";
  g.form = GrammarForm::kOriginal;
  g.positionals = {"<keyfile>"};
  g.options = {
      {"--force", "", false, std::nullopt, "", "replace an existing key file"},
      {"--encrypt", "", false, std::nullopt, "",
       "seal the key with a passphrase (scrypt and an AEAD)"},
      kPassphraseFile,
  };
  // Index 0 is <keyfile>. The index follows the order of g.positionals, so the two have to change
  // together.
  g.no_option_word_at = {0};
  g.usage = "Usage: qeb_pack_v5 --keygen <keyfile> [--force] [--encrypt] [--passphrase-file <f>]\n";
  g.summary = "Write a new Ed25519 key file (mode 0600) and print its fingerprint.";
  return g;
}

// Serves --key-encrypt and --key-decrypt, whose grammars differ only in these four texts. Both
// callers pass string literals, which live as long as the program, so views of them stay valid in
// the static grammars.
ModeGrammar make_key_conversion(std::string_view mode_word, std::string_view usage,
                                std::string_view missing, std::string_view summary) {
  ModeGrammar g;
  g.mode_word = mode_word;
  g.positionals = {"<keyfile>"};
  g.options = {kPassphraseFile};
  g.usage = usage;
  g.missing_positionals = missing;
  g.summary = summary;
  return g;
}

// Starts from an empty list, so the table is just the six TSA options and the three for validation
// material.
ModeGrammar make_export() {
  ModeGrammar g;
  g.mode_word = "--tsa-export";
  g.form = GrammarForm::kOriginal;
  g.positionals = {"<token_file>", "<root_file>"};
  g.options = with_ltv_options(with_tsa_options({}));
  g.summary =
      "Time-stamp a fresh digest and write the token (DER) and the digest (hex) for\n"
      "independent checking with openssl ts -verify.";
  return g;
}

// Square brackets mark a positional that may be left out. The options for validation material are
// absent, since only the exchange and the token check are timed.
ModeGrammar make_benchmark() {
  ModeGrammar g;
  g.mode_word = "--tsa-benchmark";
  g.form = GrammarForm::kOriginal;
  g.positionals = {"[runs]"};
  g.options = with_tsa_options({});
  g.summary =
      "Time the TSA exchange and the token check over a number of runs (default 10) and\n"
      "print PASS or FAIL.";
  return g;
}

// Ten options of its own come before the nine shared ones, 19 in all. How they depend on each
// other, such as --tree-only writing into --proof-store, is told in the help texts and not by a
// field of the table.
ModeGrammar make_seal_batch() {
  ModeGrammar g;
  g.mode_word = "--seal-batch";
  g.positionals = {"<batch_id>", "<profile>", "<path>..."};
  g.options = with_ltv_options(with_tsa_options({
      {"--files-from", "<file|->", false, std::nullopt, "",
       "more paths, one a line (- for standard input)"},
      {"--null", "", false, std::nullopt, "",
       "the list's paths end with NUL instead of a line break"},
      kKeyOption,
      kPassphraseFile,
      kNoTsaOption,
      kParentOption,
      {"--proof-dir", "<dir>", false, std::nullopt, "", "where the proofs go (absent or empty)"},
      {"--proof-store", "<file>", false, std::nullopt, "",
       "put the proofs in one new SQLite database instead of a proof directory"},
      {"--tree-only", "", false, std::nullopt, "",
       "hash one shard into its --proof-store only: no key, no signature, no time-stamp"},
      {"--jobs", "<n>", false, NumberRange{1, 256}, "",
       "hashing threads, 1 to 256 (default: the number of cores)"},
  }));
  // The paths are in brackets here, and the message below names only <batch_id> and <profile>,
  // because the paths may come from --files-from instead.
  g.usage =
      "Usage: qeb_pack_v5 --seal-batch <batch_id> <profile> [<path>...] [--files-from <file|->] "
      "[--null] [--key <f>] [--passphrase-file <f>] [--no-tsa] [--parent <t>] [--proof-dir <dir>] "
      "[--jobs <n>] [TSA options]\n";
  g.missing_positionals = "--seal-batch needs <batch_id> <profile>";
  // The line breaks are set by hand inside literals that the language joins into one string, so
  // rewording the text means placing them again.
  g.summary =
      "Seal many files with one signature and one time-stamp: a salted Merkle tree over "
      "their\ndigests, its head in <batch_id>_v5_tree.json sealed as "
      "<batch_id>_v5_pack.json, and a\nproof per file in <batch_id>_proofs/ "
      "(docs/batch-sealing.md),\nor all of them in one proof store with --proof-store. A "
      "<path> is a file, or a\ndirectory walked for its regular files.";
  return g;
}

// The shards were hashed without key, signature or time-stamp, so the options for all of these
// belong to this mode, which seals the whole batch once.
ModeGrammar make_seal_shards() {
  ModeGrammar g;
  g.mode_word = "--seal-shards";
  g.positionals = {"<batch_id>", "<profile>", "<store>..."};
  g.options = with_ltv_options(
      with_tsa_options({kKeyOption, kPassphraseFile, kNoTsaOption, kParentOption}));
  g.usage =
      "Usage: qeb_pack_v5 --seal-shards <batch_id> <profile> <store>... [--key <f>] "
      "[--passphrase-file <f>] [--no-tsa] [--parent <t>] [TSA options]\n";
  g.missing_positionals = "--seal-shards needs <batch_id> <profile> <store>...";
  g.summary =
      "Seal the stores of shards made with --seal-batch --tree-only into one batch: a top "
      "tree\nover their roots, its head in <batch_id>_v5_tree.json sealed once as "
      "<batch_id>_v5_pack.json,\nand the batch pack and each shard's place in the top tree "
      "recorded in its store.";
  return g;
}

// Takes the nine checks of --verify and adds three options, so a check added to
// verification_options reaches both modes.
ModeGrammar make_verify_member() {
  ModeGrammar g;
  g.mode_word = "--verify-member";
  g.positionals = {"<proof>"};
  g.options = verification_options("the file that the proof is about (required)");
  g.options.push_back({"--pack", "<pack>", false, std::nullopt, "",
                       "check this batch pack (renewed since) instead of the proof's copy"});
  g.options.push_back({"--store", "<store>", false, std::nullopt, "",
                       "in place of <proof>: the proof store of the batch (with --path)"});
  g.options.push_back({"--path", "<path>", false, std::nullopt, "",
                       "the member's path as the batch recorded it (with --store)"});
  // --store, together with --path, names the member in place of <proof>. That the two belong
  // together is said only in their help texts.
  g.replaces_positionals = "--store";
  g.usage =
      "Usage: qeb_pack_v5 --verify-member <proof> --content <file> [--strict] "
      "[--trusted-key <hex>]... [--json] [--details] [--at-signing-time] "
      "[--tsa-root <pem>]...\n";
  g.missing_positionals = "--verify-member needs <proof> and --content <file>";
  g.summary =
      "Check that <file> is the member of a batch that <proof> names, then check the "
      "batch pack\nthat the proof carries as --verify does. --store <store> --path <path> "
      "in place of <proof>\nchecks the proof that --member-proof makes from a proof store.";
  return g;
}

// Takes no key or TSA options: the proof is made from what the store holds, and the one choice is
// where it goes.
ModeGrammar make_member_proof() {
  ModeGrammar g;
  g.mode_word = "--member-proof";
  g.positionals = {"<store>", "<path>"};
  g.options = {
      {"--out", "<file>", false, std::nullopt, "",
       "write the proof to this new file instead of standard output"},
  };
  g.usage = "Usage: qeb_pack_v5 --member-proof <store> <path> [--out <file>]\n";
  g.missing_positionals = "--member-proof needs <store> <path>";
  g.summary =
      "Write the self-contained proof of the member <path> from a proof store, the proof\n"
      "that a proof directory would hold for it.";
  return g;
}

// Neither shared array fits: one is about asking a TSA for a token, the other would add --ltv and
// --ltv-required. --tsa-chain and --tsa-root are therefore written out with help of their own.
// --tsa-chain is not repeatable, but one PEM file can hold several certificates.
ModeGrammar make_ltv_fix() {
  ModeGrammar g;
  g.mode_word = "--ltv-fix";
  g.positionals = {"<pack>"};
  g.options = {
      {kTsaChainOption, "<pem>", false, std::nullopt, "",
       "certificates of the TSA's chain that its tokens may not carry (PEM)"},
      {kCrlOption, "<file>", true, std::nullopt, "",
       "a CRL (DER or PEM) of a certificate of the chain (repeatable)"},
      {kOcspOption, "<file>", true, std::nullopt, "",
       "an OCSP response (DER or PEM) about a certificate of the chain (repeatable)"},
      {kTsaRootOption, "<pem>", true, std::nullopt, "QEB_PACK_TSA_ROOT",
       "trust anchor for the token instead of the certificate beside the program (repeatable)"},
  };
  g.usage =
      "Usage: qeb_pack_v5 --ltv-fix <pack> [--tsa-chain <pem>] [--crl <file>]... "
      "[--ocsp <file>]... [--tsa-root <pem>]...\n";
  g.missing_positionals = "--ltv-fix needs <pack>";
  g.summary =
      "Fill in or refresh the validation material of the pack's time-stamp token in place\n"
      "(docs/long-term-evidence.md): from the files given, else over the network.";
  return g;
}

// That --rehash and --content go together, and that the algorithm is sha512, is checked by
// rehash_content_path in the renew driver. A further algorithm would need a change there as well
// as in this help text.
ModeGrammar make_renew() {
  ModeGrammar g;
  g.mode_word = "--renew";
  g.positionals = {"<pack>"};
  g.options = with_ltv_options(with_tsa_options({
      {"--rehash", "<alg>", false, std::nullopt, "",
       "re-hash with this algorithm (sha512 only): the new link also covers the SHA-512 of the "
       "content and of the pack's signed view, and it and every later link are SHA-512 "
       "(docs/renewal.md)"},
      {"--content", "<file>", false, std::nullopt, "",
       "with --rehash, the pack's content (its SHA-256 must be the pack's content_hash)"},
  }));
  g.usage =
      "Usage: qeb_pack_v5 --renew <pack> [--rehash sha512 --content <file>] [--ltv] [TSA "
      "options]\n";
  g.missing_positionals = "--renew needs <pack>";
  g.summary =
      "Time-stamp the pack's newest time-stamp and its validation material again and add the\n"
      "token to its renewal chain in place (docs/renewal.md), after verifying the pack.";
  return g;
}

// run_renew_due_mode counts the positionals itself and reports fewer than two with the
// missing_positionals text below, so that text has to suit a missing <pack> too.
ModeGrammar make_renew_due() {
  ModeGrammar g;
  g.mode_word = "--renew-due";
  g.positionals = {"<days>", "<pack>..."};
  g.options = {
      {kTsaRootOption, "<pem>", true, std::nullopt, "QEB_PACK_TSA_ROOT",
       "trust anchor for the tokens instead of the certificate beside the program (repeatable)"},
  };
  g.usage = "Usage: qeb_pack_v5 --renew-due <days> <pack>... [--tsa-root <pem>]...\n";
  g.missing_positionals = "--renew-due needs <days> and a <pack>";
  g.summary =
      "List the packs whose renew_before falls within <days> days (status 1 when any does).";
  return g;
}

}  // namespace

// The language runs the initialiser of a local static once, on the first call, even when threads
// race for it. The reference stays good until the program exits, and no accessor depends on the
// order in which globals are set up.
const ModeGrammar& seal_grammar() {
  static const ModeGrammar grammar = make_seal();
  return grammar;
}

const ModeGrammar& verify_grammar() {
  static const ModeGrammar grammar = make_verify();
  return grammar;
}

const ModeGrammar& keygen_grammar() {
  static const ModeGrammar grammar = make_keygen();
  return grammar;
}

const ModeGrammar& key_encrypt_grammar() {
  static const ModeGrammar grammar = make_key_conversion(
      "--key-encrypt", "Usage: qeb_pack_v5 --key-encrypt <keyfile> [--passphrase-file <f>]\n",
      "--key-encrypt needs <keyfile>", "Convert a plain key file in place to the encrypted form.");
  return grammar;
}

const ModeGrammar& key_decrypt_grammar() {
  static const ModeGrammar grammar = make_key_conversion(
      "--key-decrypt", "Usage: qeb_pack_v5 --key-decrypt <keyfile> [--passphrase-file <f>]\n",
      "--key-decrypt needs <keyfile>",
      "Convert an encrypted key file in place back to the plain form.");
  return grammar;
}

// Built in place by a lambda. No options are set, so its table is empty.
const ModeGrammar& public_key_grammar() {
  static const ModeGrammar grammar = [] {
    ModeGrammar g;
    g.mode_word = "--public-key";
    g.positionals = {"<keyfile>"};
    g.usage = "Usage: qeb_pack_v5 --public-key <keyfile>\n";
    g.missing_positionals = "--public-key needs <keyfile>";
    g.summary =
        "Print the key file's Ed25519 public key (64 hex characters), as --trusted-key "
        "takes it;\nan encrypted key file needs no passphrase for it.";
    return g;
  }();
  return grammar;
}

const ModeGrammar& export_grammar() {
  static const ModeGrammar grammar = make_export();
  return grammar;
}

const ModeGrammar& benchmark_grammar() {
  static const ModeGrammar grammar = make_benchmark();
  return grammar;
}

const ModeGrammar& seal_batch_grammar() {
  static const ModeGrammar grammar = make_seal_batch();
  return grammar;
}

const ModeGrammar& seal_shards_grammar() {
  static const ModeGrammar grammar = make_seal_shards();
  return grammar;
}

const ModeGrammar& verify_member_grammar() {
  static const ModeGrammar grammar = make_verify_member();
  return grammar;
}

const ModeGrammar& member_proof_grammar() {
  static const ModeGrammar grammar = make_member_proof();
  return grammar;
}

const ModeGrammar& ltv_fix_grammar() {
  static const ModeGrammar grammar = make_ltv_fix();
  return grammar;
}

const ModeGrammar& renew_grammar() {
  static const ModeGrammar grammar = make_renew();
  return grammar;
}

const ModeGrammar& renew_due_grammar() {
  static const ModeGrammar grammar = make_renew_due();
  return grammar;
}

// Calling the accessors builds the grammars that do not exist yet, so no pointer here precedes its
// object. A new mode has to be added by hand, at its place in the help. The array is static
// because the returned span only views it.
std::span<const ModeGrammar* const> every_mode_grammar() {
  static const ModeGrammar* const grammars[] = {
      &seal_grammar(),        &verify_grammar(),        &keygen_grammar(),
      &key_encrypt_grammar(), &key_decrypt_grammar(),   &public_key_grammar(),
      &export_grammar(),      &benchmark_grammar(),     &seal_batch_grammar(),
      &seal_shards_grammar(), &verify_member_grammar(), &member_proof_grammar(),
      &ltv_fix_grammar(),     &renew_grammar(),         &renew_due_grammar()};
  return grammars;
}

// Views the shared array itself, not a copy that with_tsa_options put into a mode's table.
std::span<const OptionSpec> tsa_option_specs() { return kTsaOptions; }

}  // namespace qeb
