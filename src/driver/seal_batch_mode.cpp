/*
 * Turns the command line of a batch run into a BatchRequest and hands it to seal_batch, or with
 * --tree-only to build_shard_store, which gets neither key nor time-stamp. Both paths start from
 * one BatchArguments and share listed_files and default_jobs. Wrong options end in a usage or
 * option error, later failures in stop_run, and the summary is printed once the work has
 * succeeded. When signing, the order matters: time-stamping options, outputs against the key file,
 * the key, then the file list, so that a quick refusal comes before a passphrase prompt or a long
 * read.
 */
#include "driver/seal_batch_mode.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <thread>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "batch/batch_sealing.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/progress_line.hpp"
#include "driver/signing_key.hpp"
#include "driver/tsa_choice.hpp"
#include "driver/usage_error.hpp"

namespace qeb {
namespace {

struct BatchArguments {
  std::vector<std::string> paths;  // on the command line, in order
  std::optional<std::string> files_from;
  // Accepted only together with files_from, since it says how that list is split.
  bool nul_separated = false;
  std::optional<std::string> proof_directory;
  std::optional<std::string> proof_store;
  // 0 when --jobs was not given; both runs then put default_jobs() in its place.
  unsigned jobs = 0;
};

// The paths and the options that the batch itself reads; a wrong --jobs, --null without a list
// and no files at all are the error.
Result<BatchArguments> read_batch_arguments(const ParsedCommandLine& command) {
  BatchArguments read;
  // The first two positionals are the batch_id and the profile: "B P a b" leaves the paths a and
  // b. At least two must be present before this call, or begin() + 2 would pass end().
  read.paths.assign(command.positionals().begin() + 2, command.positionals().end());
  read.files_from = command.value("--files-from");
  read.nul_separated = command.has("--null");
  read.proof_directory = command.value("--proof-dir");
  read.proof_store = command.value("--proof-store");
  if (read.proof_directory && read.proof_store) {
    return fail("--proof-store takes the place of --proof-dir");
  }
  if (const auto jobs = command.value("--jobs")) {
    // The range comes from the grammar, so the bounds that are checked and those in the message
    // cannot differ. The entry and its range are dereferenced directly: the grammar has to keep a
    // --jobs option with a range.
    const OptionSpec* spec = seal_batch_grammar().find("--jobs");
    const auto value = whole_number(*jobs, *spec->range);
    if (!value) {
      return fail("--jobs must be a whole number from " + std::to_string(spec->range->min) +
                  " to " + std::to_string(spec->range->max));
    }
    read.jobs = static_cast<unsigned>(*value);
  }
  // The list has not been read yet, so naming one is enough here, even if it later proves empty.
  if (read.nul_separated && !read.files_from) return fail("--null goes with --files-from");
  if (read.paths.empty() && !read.files_from) return fail("no files to seal");
  return read;
}

// The list of --files-from: a file, a FIFO or pipe (read once, to its end), or standard input for
// "-".
Result<std::string> read_file_list(const std::string& source) {
  if (source != "-") {
    auto text = read_file_or_fifo(source);
    if (!text) return fail("cannot read file list " + source + ": " + text.error());
    return ok(std::move(text.value()));
  }
  // istreambuf_iterator skips no white space, so the newlines or NULs that separate the paths stay
  // in the text.
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return fail("cannot read the file list from standard input");
  return ok(std::move(text));
}

// hardware_concurrency() may return 0 when the number is not known; max() turns that into one job.
unsigned default_jobs() { return std::max(1u, std::thread::hardware_concurrency()); }

// An empty proof_store means that the proofs went to a directory, so the same test picks both the
// label and the path printed after it. Texts from the command line and file names are escaped;
// counts and hex digests are printed as they are.
void print_batch_summary(std::ostream& out, const BatchRequest& request, const SealedBatch& batch) {
  out << "Tessarin Evidence Pack V5 batch\n"
      << "batch_id:    " << escape_control_characters(request.batch_id) << "\n"
      << "profile:     " << escape_control_characters(request.profile) << "\n"
      << "files:       " << batch.tree_head.leaf_count << "\n"
      << "tree_root:   " << hex_encode(batch.tree_head.root) << "\n"
      << "hash:        " << batch.pack.content_digest_hex << "\n"
      << "sealed_at:   " << batch.pack.sealed_at << "\n"
      << "root:        " << batch.pack.root_hex << "\n"
      << "tsa:         " << batch.pack.tsa_status << "\n"
      << (batch.proof_store.empty() ? "PROOFS WRITTEN: " : "PROOF STORE WRITTEN: ")
      << escape_control_characters(
             (batch.proof_store.empty() ? batch.proof_directory : batch.proof_store).string())
      << "\n"
      << "TREE WRITTEN: " << escape_control_characters(batch.tree_file_name) << "\n"
      << "PACK CREATED: " << escape_control_characters(batch.pack.file_name) << "\n";
}

// The files of the batch: those named on the command line, then those of the list.
Result<std::vector<BatchFile>> listed_files(const BatchArguments& read) {
  // Order is kept: a and b on the command line with c in the list give a, b, c. Duplicates are not
  // filtered here and reach batch_files as they are.
  std::vector<std::string> paths = read.paths;
  if (read.files_from) {
    const auto list = read_file_list(*read.files_from);
    if (!list) return fail(list.error());
    for (std::string& path : paths_from_list(*list, read.nul_separated)) {
      paths.push_back(std::move(path));
    }
  }
  auto files = batch_files(paths);
  // Escaped here because both callers pass the error on to stop_run unchanged.
  if (!files) return fail(escape_control_characters(files.error()));
  return files;
}

// With --tree-only nothing is signed or time-stamped: the options of sealing have no place.
Status check_tree_only_options(const ParsedCommandLine& command, const BatchArguments& read) {
  // Tested first; run_tree_only relies on it when it dereferences proof_store.
  if (!read.proof_store) return fail("--tree-only needs --proof-store <file>");
  constexpr std::string_view kAllowed[] = {"--files-from", "--null", "--proof-store", "--jobs",
                                           "--tree-only"};
  // Goes through the grammar instead of naming what is forbidden, so an option added there later
  // is refused with --tree-only until kAllowed lists it. With --no-tsa given, the error reads
  // "--no-tsa has no place with --tree-only".
  for (const OptionSpec& option : seal_batch_grammar().options) {
    if (std::find(std::begin(kAllowed), std::end(kAllowed), option.name) != std::end(kAllowed)) {
      continue;
    }
    if (command.has(option.name))
      return fail(std::string(option.name) + " has no place with --tree-only");
  }
  return ok_status();
}

// Takes nothing but io from the context: no key is loaded, and clock, transport and output
// directory stay unused. The options are checked before the file list is read, so a wrong one is
// reported as a usage error without waiting on a pipe.
int run_tree_only(const ParsedCommandLine& command, ModeContext& context,
                  const BatchArguments& read) {
  ModeIo& io = context.io;
  if (const Status checked = check_tree_only_options(command, read); !checked) {
    return usage_error(io, checked.error(), seal_batch_grammar());
  }
  BatchRequest request;
  // The first positional serves as the shard's identifier here and is printed as shard_id.
  request.batch_id = command.positionals().at(0);
  request.profile = command.positionals().at(1);
  request.jobs = read.jobs != 0 ? read.jobs : default_jobs();
  request.proof_store = *read.proof_store;
  auto files = listed_files(read);
  if (!files) return stop_run(io, files.error());
  request.files = std::move(files.value());
  // on_stage is left unset, so this path draws no progress line.
  BatchProgress progress;
  const auto shard = build_shard_store(request, progress);
  if (!shard) return stop_run(io, escape_control_characters(shard.error()));
  io.out << "Tessarin Evidence Pack V5 shard\n"
         << "shard_id:    " << escape_control_characters(request.batch_id) << "\n"
         << "profile:     " << escape_control_characters(request.profile) << "\n"
         << "files:       " << shard->tree_head.leaf_count << "\n"
         << "tree_root:   " << hex_encode(shard->tree_head.root) << "\n"
         << "SHARD STORE WRITTEN: " << escape_control_characters(request.proof_store.string())
         << "\n";
  return kExitOk;
}

}  // namespace

int run_seal_batch_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const auto read = read_batch_arguments(command);
  if (!read) return usage_error(io, read.error(), seal_batch_grammar());
  // Branches off before the sealing options are interpreted, because run_tree_only refuses them.
  if (command.has("--tree-only")) return run_tree_only(command, context, *read);

  const std::filesystem::path& output_directory = context.output_directory;
  BatchRequest request;
  request.batch_id = command.positionals().at(0);
  request.profile = command.positionals().at(1);
  request.parent = command.value("--parent").value_or("");
  request.time_stamp = !command.has("--no-tsa");
  request.jobs = read->jobs != 0 ? read->jobs : default_jobs();
  request.output_directory = output_directory;
  // At most one of proof_store and proof_directory is filled. The progress label and the summary
  // tell the two forms apart by whether proof_store is empty.
  if (read->proof_store) {
    request.proof_store = *read->proof_store;
  } else {
    // A given --proof-dir is used as written, not joined to the output directory. The default is
    // joined to it and tidied by lexically_normal(), which works on the text alone: "./x" becomes
    // "x".
    request.proof_directory =
        read->proof_directory
            ? std::filesystem::path(*read->proof_directory)
            : (output_directory / default_proof_directory(request.batch_id)).lexically_normal();
  }
  // Stays empty without --key. The check against the key file below sees only the request, so this
  // path and the outputs must be set before it.
  request.key_path = command.value("--key").value_or("");

  // The time-stamping options are checked before any work, as for sealing one file.
  const auto tsa = sealing_tsa_options(command, settings, request.time_stamp);
  if (!tsa) return option_error(io, tsa.error());
  // An output that is the key file stops the run before a passphrase is asked for.
  if (const Status spared = refuse_batch_outputs_over_key_file(request); !spared) {
    return stop_run(io, escape_control_characters(spared.error()));
  }
  // The key comes next: a bad key file stops the run before any file is read.
  const auto key_pair =
      signing_key(command, passphrase_sources_for(command, context.passphrases), io);
  if (!key_pair) return stop_run(io, key_pair.error());

  auto files = listed_files(*read);
  if (!files) return stop_run(io, files.error());
  request.files = std::move(files.value());

  // Both totals are fixed before sealing starts and serve only the progress line.
  std::uint64_t bytes_total = 0;
  for (const BatchFile& file : request.files) bytes_total += file.size;
  const std::uint64_t files_total = request.files.size();
  const bool show_progress = standard_error_is_terminal();
  BatchProgress progress;
  // Its callbacks read progress by reference. Being declared after progress, it is destroyed
  // first, even on an early return.
  std::unique_ptr<ProgressLine> line;
  progress.on_stage = [&](BatchStage stage) {
    line.reset();  // erased before anything else is written
    if (stage == BatchStage::kHashing) {
      line = std::make_unique<ProgressLine>(io.err, show_progress, "hashing", [&] {
        return ProgressCounts{progress.hashing.files_done.load(), files_total,
                              progress.hashing.bytes_done.load(), bytes_total};
      });
    } else if (stage == BatchStage::kWritingProofs) {
      const char* label =
          request.proof_store.empty() ? "writing proofs" : "writing the proof store";
      line = std::make_unique<ProgressLine>(io.err, show_progress, label, [&] {
        const std::uint64_t written = progress.proofs_written.load();
        // The zeros fill the byte counts: this stage is measured in files alone.
        return ProgressCounts{written, files_total, 0, 0};
      });
    }
  };
  auto batch = seal_batch(request, *key_pair,
                          SealEnvironment{settings, context.transport, context.clock, io.err, *tsa},
                          progress);
  // The callback clears a line only when another stage begins, so the last one is ended here,
  // before the error or the summary is written.
  line.reset();
  if (!batch) return stop_run(io, escape_control_characters(batch.error()));
  print_batch_summary(io.out, request, *batch);
  return kExitOk;
}

}  // namespace qeb
