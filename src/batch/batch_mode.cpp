/*
 * Drives the two batch modes from the command line: each checks its arguments, calls the library
 * code that does the work and turns the outcome into text and an exit code. Sealing runs from the
 * cheapest refusal to the dearest: arguments, time-stamping options, output paths against the key
 * file, the key, the file list, and then seal_batch, which reports its stages back through
 * BatchProgress so that a progress line can follow them. Verifying reads the proof text, lets
 * verify_member judge it against the content file and prints either JSON or plain lines. Errors
 * return early with the exit code that the printing helper gives.
 */
#include "batch/batch_mode.hpp"

#include <charconv>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "batch/batch_sealing.hpp"
#include "batch/member_report.hpp"
#include "batch/member_verification.hpp"
#include "driver/progress_line.hpp"
#include "pack/seal_mode.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/tsa_options.hpp"
#include "verify/verify_mode.hpp"

namespace qeb {
namespace {

// Text for the user and nothing more: what the parser accepts is decided by kValuedOptions and
// kFlags, so a new option has to be entered there as well as here.
constexpr const char* kSealBatchUsage =
    "Usage: qeb_pack_v5 --seal-batch <batch_id> <profile> [<path>...] [--files-from <file|->] "
    "[--null] [--key <f>] [--passphrase-file <f>] [--no-tsa] [--parent <t>] [--proof-dir <dir>] "
    "[--jobs <n>] [TSA options]\n";
constexpr const char* kVerifyMemberUsage =
    "Usage: qeb_pack_v5 --verify-member <proof> --content <file> [--strict] "
    "[--trusted-key <hex>]... [--json] [--details] [--at-signing-time] [--tsa-root <pem>]...\n";
// The upper limit for a --jobs value; read_batch_arguments also quotes it in its error.
constexpr unsigned kMostJobs = 256;

// The options of --seal-batch that take a value, and those that stand alone.
const std::set<std::string_view> kValuedOptions = {
    "--files-from", "--key",         "--passphrase-file", "--parent",      "--proof-dir", "--jobs",
    "--tsa",        "--tsa-ca-file", "--tsa-root",        "--tsa-retries", "--tsa-hedge"};
const std::set<std::string_view> kFlags = {"--null", "--no-tsa"};

// Prints the problem, then the usage text, and hands back the exit code so that a caller can
// return the call itself. The problem is escaped because it may quote an argument as the user
// typed it, control characters included.
int usage_error(ModeIo& io, std::string_view problem, const char* usage) {
  io.err << "qeb_pack_v5: " << escape_control_characters(problem) << "\n" << usage;
  return kExitUsage;
}

// What read_batch_arguments gathers. The key, parent and time-stamping options are checked there
// for shape only; run_seal_batch_mode takes them from the arguments again.
struct BatchArguments {
  std::vector<std::string> paths;  // on the command line, in order
  std::optional<std::string> files_from;
  bool nul_separated = false;
  std::optional<std::string> proof_directory;
  // Zero means that --jobs was not given; it cannot come from the user, since "--jobs 0" is
  // refused.
  unsigned jobs = 0;
};

// The paths and options after "<batch_id> <profile>"; an unknown option, a missing value or a
// wrong --jobs is the error. A path that starts with "-" is written "./-name".
Result<BatchArguments> read_batch_arguments(const Arguments& arguments) {
  BatchArguments read;
  // Arguments 2 and 3 are the batch id and the profile, so paths and options begin at index 4.
  // This pass sorts out the paths and refuses unknown options; the values are looked up after it.
  for (std::size_t i = 4; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (kFlags.contains(argument)) continue;
    if (kValuedOptions.contains(argument)) {
      if (i + 1 >= arguments.size()) return fail(argument + " needs a value");
      // Steps over the value so that it is not taken for a path or an option: in "--files-from -
      // a.txt" the "-" belongs to the option and a.txt is the one path.
      ++i;
      continue;
    }
    // A lone "-" that is no option's value passes this test and is kept as a path named "-"; it
    // does not stand for standard input here.
    if (argument.starts_with("-") && argument != "-") {
      return fail("unknown option " + argument + " (a path that starts with \"-\" is written ./" +
                  argument + ")");
    }
    read.paths.push_back(argument);
  }
  read.files_from = option_value(arguments, "--files-from");
  read.nul_separated = has_flag(arguments, "--null");
  read.proof_directory = option_value(arguments, "--proof-dir");
  if (const auto jobs = option_value(arguments, "--jobs")) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(jobs->data(), jobs->data() + jobs->size(), value);
    // The whole text must be the number. "8x" stops the conversion before the x, so end falls
    // short; "-1" and a value too large for unsigned give an error; 0 and 257 convert but lie
    // outside the range.
    if (error != std::errc() || end != jobs->data() + jobs->size() || value == 0 ||
        value > kMostJobs) {
      return fail("--jobs must be a whole number from 1 to " + std::to_string(kMostJobs));
    }
    read.jobs = value;
  }
  if (read.nul_separated && !read.files_from) return fail("--null goes with --files-from");
  // An empty list can't be noticed yet when --files-from is given, as the list has not been read;
  // batch_files refuses a batch without files later.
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
  // The stream buffer iterators take every byte as it comes, with no whitespace skipped, so
  // spaces, line breaks and NUL bytes reach paths_from_list unchanged.
  std::string text(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return fail("cannot read the file list from standard input");
  return ok(std::move(text));
}

// hardware_concurrency may return 0 when the number is not known; the maximum with 1 keeps the
// thread count at the least that hash_files accepts.
unsigned default_jobs() { return std::max(1u, std::thread::hardware_concurrency()); }

// The id, the profile and the file names are escaped, since they come from the user and could
// otherwise break the one-field-a-line layout or send control sequences to a terminal.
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
      << "PROOFS WRITTEN: " << escape_control_characters(batch.proof_directory.string()) << "\n"
      << "TREE WRITTEN: " << escape_control_characters(batch.tree_file_name) << "\n"
      << "PACK CREATED: " << escape_control_characters(batch.pack.file_name) << "\n";
}

// The proof file's text, or the read error as the report gives it.
Result<std::string> read_proof_text(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  // The text goes on to verify_member and, on failure, the error goes into a report, so bytes that
  // are not UTF-8 are turned away here.
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return ok(std::move(text.value()));
}

}  // namespace

int run_seal_batch_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                        const WallClock& clock, HttpsTransport& transport,
                        const PassphraseSources& passphrases,
                        const std::filesystem::path& output_directory) {
  if (arguments.size() < 4)
    return usage_error(io, "--seal-batch needs <batch_id> <profile>", kSealBatchUsage);
  const auto read = read_batch_arguments(arguments);
  if (!read) return usage_error(io, read.error(), kSealBatchUsage);

  BatchRequest request;
  request.batch_id = arguments[2];
  request.profile = arguments[3];
  // An empty string stands for an option that was not given, here and for key_path below; with an
  // empty key_path the check of outputs against the key file has nothing to compare and passes.
  request.parent = option_value(arguments, "--parent").value_or("");
  request.time_stamp = !has_flag(arguments, "--no-tsa");
  request.jobs = read->jobs != 0 ? read->jobs : default_jobs();
  request.output_directory = output_directory;
  // A directory named by the user is taken as written, relative to the working directory, while
  // the default one lies in output_directory. With "." and the batch id "a/b" the default is
  // "./a_b_proofs", which lexically_normal shortens to "a_b_proofs".
  request.proof_directory =
      read->proof_directory
          ? std::filesystem::path(*read->proof_directory)
          : (output_directory / default_proof_directory(request.batch_id)).lexically_normal();
  request.key_path = option_value(arguments, "--key").value_or("");

  // The time-stamping options are checked before any work, as for sealing one file.
  const auto tsa = sealing_tsa_options(arguments, settings, request.time_stamp);
  if (!tsa) return option_error(io, tsa.error());
  // An output that is the key file stops the run before a passphrase is asked for.
  if (const Status spared = refuse_batch_outputs_over_key_file(request); !spared) {
    return stop_run(io, escape_control_characters(spared.error()));
  }
  // The key comes next: a bad key file stops the run before any file is read.
  const auto key_pair = signing_key(arguments, passphrases, io);
  if (!key_pair) return stop_run(io, key_pair.error());

  // The order made here becomes the leaf order: paths from the command line first, then those of
  // the list. A directory among them is expanded at its place by batch_files.
  std::vector<std::string> paths = read->paths;
  if (read->files_from) {
    const auto list = read_file_list(*read->files_from);
    if (!list) return stop_run(io, list.error());
    for (std::string& path : paths_from_list(*list, read->nul_separated)) {
      paths.push_back(std::move(path));
    }
  }
  auto files = batch_files(paths);
  if (!files) return stop_run(io, escape_control_characters(files.error()));
  request.files = std::move(files.value());

  // The sizes date from the listing and serve as the total of the progress display alone; the
  // hashing does not rely on them.
  std::uint64_t bytes_total = 0;
  for (const BatchFile& file : request.files) bytes_total += file.size;
  const std::uint64_t files_total = request.files.size();
  const bool show_progress = standard_error_is_terminal();
  // Declared before the progress line, and so destroyed after it: the line's callbacks refer to
  // these counters and must not outlive them.
  BatchProgress progress;
  std::unique_ptr<ProgressLine> line;
  // Runs on the thread that seals. No line is made for the sealing stage, which leaves standard
  // error free for the messages of the time-stamp exchange.
  progress.on_stage = [&](BatchStage stage) {
    line.reset();  // erased before anything else is written
    if (stage == BatchStage::kHashing) {
      line = std::make_unique<ProgressLine>(io.err, show_progress, "hashing", [&] {
        return ProgressCounts{progress.hashing.files_done.load(), files_total,
                              progress.hashing.bytes_done.load(), bytes_total};
      });
    } else if (stage == BatchStage::kWritingProofs) {
      line = std::make_unique<ProgressLine>(io.err, show_progress, "writing proofs", [&] {
        const std::uint64_t written = progress.proofs_written.load();
        // Proofs are counted by number alone, so both byte counts are zero.
        return ProgressCounts{written, files_total, 0, 0};
      });
    }
  };
  auto batch = seal_batch(request, *key_pair,
                          SealEnvironment{settings, transport, clock, io.err, *tsa}, progress);
  // A failure can leave seal_batch while a line is still showing; it has to go before the error or
  // the summary is printed. After a success the last stage has removed it already, and the reset
  // does nothing.
  line.reset();
  if (!batch) return stop_run(io, escape_control_characters(batch.error()));
  print_batch_summary(io.out, request, *batch);
  return kExitOk;
}

int run_verify_member_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                           const WallClock& clock) {
  if (arguments.size() < 3 || !option_value(arguments, "--content")) {
    return usage_error(io, "--verify-member needs <proof> and --content <file>",
                       kVerifyMemberUsage);
  }
  // This mode takes no time-stamping options beyond the trust roots, as it checks a token and
  // requests none.
  const auto tsa = read_tsa_options(arguments, settings, process_environment_variable,
                                    TsaOptionScope::kTrustRoots);
  if (!tsa) return option_error(io, tsa.error());
  const MemberVerifyOptions options = parse_member_verify_options(arguments);
  const auto proof_text = read_proof_text(options.proof_path);
  if (!proof_text) {
    // With --json even an unreadable proof gives a JSON document on standard output, so a program
    // reading it need not parse standard error.
    if (options.json) {
      io.out << pretty_json(unreadable_proof_json(proof_text.error())) << "\n";
    } else {
      io.err << "ERROR: " << proof_text.error() << "\n";
    }
    return kExitFailure;
  }

  TokenCheckEnvironment environment{trust_roots_for(*tsa, settings), clock};
  environment.at_signing_time = options.at_signing_time;
  VerifyContext context = token_checking_context(settings, environment);
  ContentProgress content_progress(io.err, options.content_path);
  // The sink must be in place before verify_member runs, as it receives the byte counts while the
  // content is read.
  context.on_content_bytes = content_progress.sink();
  const MemberOutcome outcome = verify_member(*proof_text, options, context);
  // Stopped before any report is printed, so that progress and report do not mix on a terminal.
  content_progress.stop();

  // The JSON report covers success and both kinds of failure, so this branch comes before the
  // plain-text cases and takes the exit code from the outcome as a whole.
  if (options.json) {
    io.out << pretty_json(member_report_json(outcome)) << "\n";
    return outcome.verified() ? kExitOk : kExitFailure;
  }
  // A failure of the member check itself comes first: the pack's outcome is not looked at, hence
  // no time-stamp and no details in the report.
  if (outcome.failure) {
    return print_failure_report(io, code_text(outcome.failure->code), outcome.failure->reason,
                                std::nullopt, false);
  }
  // From here on pack, member and tree_head are dereferenced without a test, so verify_member has
  // to fill all three whenever it sets no failure.
  const VerificationOutcome& pack = *outcome.pack;
  // The member check passed but the pack's did not; the verdict is still a failure, now with the
  // pack's time-stamp outcome and, on request, the details.
  if (pack.failure) {
    return print_failure_report(io, code_text(pack.failure->code), pack.failure->reason,
                                pack.time_stamp, options.details);
  }
  io.out << "MEMBER VERIFIED\n"
         << "path:            " << display_text(outcome.member->path) << "\n"
         << "leaf_index:      " << outcome.member->leaf_index << "\n"
         << "leaf_count:      " << outcome.tree_head->leaf_count << "\n"
         << "file_digest:     " << hex_encode(outcome.member->file_digest) << "\n"
         << "tree_root:       " << hex_encode(outcome.tree_head->root) << "\n";
  print_pack_verdict_lines(io.out, pack, options.details);
  return kExitOk;
}

}  // namespace qeb
