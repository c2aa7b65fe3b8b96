/*
 * Seals shard stores built earlier into one batch: the arguments fill a ShardSealRequest,
 * signing_key supplies the key pair, seal_shards does the work and the summary is printed from its
 * result. The time-stamping options are checked before the key is loaded, so a wrong one costs no
 * passphrase prompt.
 */
#include "driver/seal_shards_mode.hpp"

#include <iostream>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "batch/batch_sealing.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/signing_key.hpp"
#include "driver/tsa_choice.hpp"
#include "driver/usage_error.hpp"

namespace qeb {
namespace {

void print_shards_summary(std::ostream& out, const ShardSealRequest& request,
                          const SealedShards& sealed) {
  // The file count is the sum of the shards' leaf counts: shards of 3 and 5 files print "shards:
  // 2" and "files: 8".
  std::uint64_t files = 0;
  for (const TreeHead& shard : sealed.shards) files += shard.leaf_count;
  out << "Tessarin Evidence Pack V5 batch\n"
      << "batch_id:    " << escape_control_characters(request.batch_id) << "\n"
      << "profile:     " << escape_control_characters(request.profile) << "\n"
      << "shards:      " << sealed.shards.size() << "\n"
      << "files:       " << files << "\n"
      << "tree_root:   " << hex_encode(sealed.top_tree_head.root) << "\n"
      << "hash:        " << sealed.pack.content_digest_hex << "\n"
      << "sealed_at:   " << sealed.pack.sealed_at << "\n"
      << "root:        " << sealed.pack.root_hex << "\n"
      << "tsa:         " << sealed.pack.tsa_status << "\n";
  // Stores are listed as named on the command line, in that order.
  for (const std::filesystem::path& store : request.shard_stores) {
    out << "SHARD STORE SEALED: " << escape_control_characters(store.string()) << "\n";
  }
  out << "TREE WRITTEN: " << escape_control_characters(sealed.tree_file_name) << "\n"
      << "PACK CREATED: " << escape_control_characters(sealed.pack.file_name) << "\n";
}

}  // namespace

int run_seal_shards_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const auto& positionals = command.positionals();
  // At least one store is required, so "B P" alone is refused. The at() calls and begin() + 2
  // below rely on this test.
  if (positionals.size() < 3) {
    return usage_error(io, "--seal-shards needs <batch_id> <profile> <store>...",
                       seal_shards_grammar());
  }
  ShardSealRequest request;
  request.batch_id = positionals.at(0);
  request.profile = positionals.at(1);
  request.parent = command.value("--parent").value_or("");
  request.time_stamp = !command.has("--no-tsa");
  request.output_directory = context.output_directory;
  // "B P s1 s2" gives the stores s1 and s2.
  request.shard_stores.assign(positionals.begin() + 2, positionals.end());
  request.key_path = command.value("--key").value_or("");

  // Needs request.time_stamp to be set already, as that tells it whether --no-tsa was given.
  const auto tsa = sealing_tsa_options(command, settings, request.time_stamp);
  if (!tsa) return option_error(io, tsa.error());
  const auto key_pair =
      signing_key(command, passphrase_sources_for(command, context.passphrases), io);
  if (!key_pair) return stop_run(io, key_pair.error());
  const auto sealed =
      seal_shards(request, *key_pair,
                  SealEnvironment{settings, context.transport, context.clock, io.err, *tsa});
  // Escaped because the message may quote paths from the command line.
  if (!sealed) return stop_run(io, escape_control_characters(sealed.error()));
  print_shards_summary(io.out, request, *sealed);
  return kExitOk;
}

}  // namespace qeb
