// Every mode's command line: its mode word, positional arguments and table of options. The
// drivers read their requests from these tables, main dispatches by them, and --help, the bash
// completion and the manual page are held against them.
#pragma once

#include <span>

#include "driver/command_line.hpp"

namespace qeb {

// The time-stamping options shared by every mode that asks a TSA.
inline constexpr std::string_view kTsaOption = "--tsa";
inline constexpr std::string_view kTsaCaFileOption = "--tsa-ca-file";
inline constexpr std::string_view kTsaRootOption = "--tsa-root";
inline constexpr std::string_view kTsaRetriesOption = "--tsa-retries";
inline constexpr std::string_view kTsaHedgeOption = "--tsa-hedge";
inline constexpr std::string_view kTsaTimeoutOption = "--tsa-timeout";
inline constexpr std::string_view kPassphraseFileOption = "--passphrase-file";
inline constexpr std::string_view kTsaChainOption = "--tsa-chain";
inline constexpr std::string_view kLtvOption = "--ltv";
inline constexpr std::string_view kLtvRequiredOption = "--ltv-required";

// The files of validation material that --ltv-fix reads (and --tsa-chain above).
inline constexpr std::string_view kCrlOption = "--crl";
inline constexpr std::string_view kOcspOption = "--ocsp";

const ModeGrammar& seal_grammar();           // <content> <profile> <content_id>
const ModeGrammar& verify_grammar();         // --verify
const ModeGrammar& keygen_grammar();         // --keygen
const ModeGrammar& key_encrypt_grammar();    // --key-encrypt
const ModeGrammar& key_decrypt_grammar();    // --key-decrypt
const ModeGrammar& public_key_grammar();     // --public-key
const ModeGrammar& export_grammar();         // --tsa-export
const ModeGrammar& benchmark_grammar();      // --tsa-benchmark
const ModeGrammar& seal_batch_grammar();     // --seal-batch
const ModeGrammar& seal_shards_grammar();    // --seal-shards
const ModeGrammar& verify_member_grammar();  // --verify-member
const ModeGrammar& member_proof_grammar();   // --member-proof
const ModeGrammar& ltv_fix_grammar();        // --ltv-fix
const ModeGrammar& renew_grammar();          // --renew
const ModeGrammar& renew_due_grammar();      // --renew-due

// All of them, sealing first, in the order --help shows them.
std::span<const ModeGrammar* const> every_mode_grammar();

// The time-stamping options' own table (a part of several modes' tables), for --help.
std::span<const OptionSpec> tsa_option_specs();

}  // namespace qeb
