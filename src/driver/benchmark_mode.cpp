/*
 * Drives the benchmark over one or more chosen TSAs and prints all of its text output.
 * run_benchmark_mode settles the run count and the options, then benchmark_one_tsa measures each
 * endpoint by itself through run_benchmark_once and a fresh BenchmarkTally. Each tally yields a
 * printed report, a row for the comparison and a share in the overall verdict. The measuring and
 * the statistics come from bench/benchmark.hpp; here they are only ordered, formatted and turned
 * into an exit code. A clock failure ends everything at once, without the current report or the
 * comparison.
 */
#include "driver/benchmark_mode.hpp"

#include <cstdio>
#include <limits>
#include <string>

#include "base/utf8.hpp"
#include "bench/benchmark.hpp"
#include "driver/tsa_choice.hpp"

namespace qeb {
namespace {

const std::string kRule(60, '=');

// Admits the full 64-bit range and a leading "+", so "0" is a valid count. Such a benchmark makes
// no request and therefore ends in FAIL.
std::optional<std::uint64_t> run_count(std::string_view text) {
  return whole_number(text, {0, std::numeric_limits<std::uint64_t>::max()}, true);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Pads the label to 34 characters so that the values form a column; a longer label is printed in
// full with no gap.
void labelled(std::ostream& out, std::string_view label, const std::string& value) {
  std::string line(label);
  if (line.size() < 34) line.append(34 - line.size(), ' ');
  out << line << value << "\n";
}

void print_header(std::ostream& out, std::uint64_t runs, const TsaEndpoint& tsa) {
  out << "\n"
      << kRule << "\n"
      << " JUV / VANTORINE / TESSARIN \xE2\x80\x94 RFC3161 BINDING V5.3\n"
      << kRule << "\n\n";
  labelled(out, "runs", std::to_string(runs));
  labelled(out, "provider", tsa.provider);
  labelled(out, "endpoint", tsa.url);
  out << "\nPositive path:\nroot -> TSA -> token -> imprint == root\n"
      << "\nNegative path:\ntoken(root A) + root B -> MUST reject\n\n";
}

void print_run(std::ostream& out, std::uint64_t index, std::uint64_t runs,
               const BenchmarkRun& run) {
  char label[64];
  // The index counts from 0 and the label from 1, so index 0 of 10 prints as "run   1/10 ". Two
  // 20-digit numbers still fit in the buffer.
  std::snprintf(label, sizeof label, "run %3llu/%-3llu", static_cast<unsigned long long>(index) + 1,
                static_cast<unsigned long long>(runs));
  // When the request failed, the remaining fields still hold their defaults, so printing them
  // would show zeros as if they were measurements.
  if (run.request_error) {
    out << label << " FAIL " << *run.request_error << "\n";
    return;
  }
  out << label << " request_ms=" << fixed(run.request_ms, 3)
      << " verify_ms=" << fixed(run.verify_ms, 6) << " token_bytes=" << run.token_bytes
      << " positive=" << render(run.positive) << " tamper=" << render(run.tamper) << "\n";
}

void print_report(std::ostream& out, std::uint64_t runs, const BenchmarkTally& tally) {
  // Verification counts are set against the successful requests, not the runs: 10 runs with 2
  // failed requests and no other trouble show 8/10 for requests and 8/8 for verification.
  const auto of = [](std::uint64_t a, std::uint64_t b) {
    return std::to_string(a) + "/" + std::to_string(b);
  };
  out << "\n" << kRule << "\n RFC3161 EXTERNAL REQUEST\n" << kRule << "\n\n";
  labelled(out, "request_success", of(tally.request_success, runs));
  labelled(out, "request_fail", std::to_string(tally.request_fail));
  labelled(out, "request_avg_ms", fixed(mean(tally.request_ms), 3));
  labelled(out, "request_p50_ms", fixed(percentile(tally.request_ms, 50), 3));
  labelled(out, "request_p95_ms", fixed(percentile(tally.request_ms, 95), 3));
  labelled(out, "request_p99_ms", fixed(percentile(tally.request_ms, 99), 3));
  labelled(out, "avg_token_bytes", fixed(mean_token_bytes(tally), 1));
  out << "\n" << kRule << "\n LOCAL TOKEN BINDING VERIFY\n" << kRule << "\n\n";
  labelled(out, "verify_success", of(tally.verify_success, tally.request_success));
  labelled(out, "verify_avg_ms", fixed(mean(tally.verify_ms), 6));
  labelled(out, "verify_p50_ms", fixed(percentile(tally.verify_ms, 50), 6));
  labelled(out, "verify_p95_ms", fixed(percentile(tally.verify_ms, 95), 6));
  labelled(out, "tamper_rejected", of(tally.tamper_rejected, tally.request_success));
  labelled(out, "false_accept", std::to_string(tally.false_accept));
  labelled(out, "last_gen_time", tally.last_gen_time);
  out << "\n"
      << kRule << "\n\n"
      << "RFC3161_BINDING_V5_3=" << (tally.passed() ? "PASS" : "FAIL") << "\n";
}

// After the reports of several TSAs: one line each, fastest p95 first, and the verdict over all.
void print_comparison(std::ostream& out, const std::vector<TsaComparisonRow>& rows, bool passed) {
  out << "\n" << kRule << "\n TSA COMPARISON (by request_p95_ms)\n" << kRule << "\n\n";
  char line[256];
  // Uses the same column widths as the rows below; a change to one format has to be made in the
  // other too.
  std::snprintf(line, sizeof line, "%-4s  %14s  %14s  %14s  %12s  %-7s  %s\n", "rank",
                "request_avg_ms", "request_p50_ms", "request_p95_ms", "request_fail", "verdict",
                "endpoint");
  out << line;
  std::size_t rank = 0;
  // Rows arrive in the order the TSAs were given and are ranked only here. A TSA without a
  // successful request still gets a rank, at the end, where its times read 0.000.
  for (const TsaComparisonRow& row : sorted_by_p95(rows)) {
    const std::string failures = std::to_string(row.request_fail) + "/" + std::to_string(row.runs);
    std::snprintf(line, sizeof line, "%-4zu  %14s  %14s  %14s  %12s  %-7s  ", ++rank,
                  fixed(row.request_avg_ms, 3).c_str(), fixed(row.request_p50_ms, 3).c_str(),
                  fixed(row.request_p95_ms, 3).c_str(), failures.c_str(),
                  row.passed ? "PASS" : "FAIL");
    // The URL is streamed directly and not put through the 256-byte buffer, so a long one is not
    // cut off.
    out << line << row.endpoint.url << "\n";
  }
  out << "\n"
      << kRule << "\n\n"
      << "RFC3161_BINDING_V5_3_ALL_TSAS=" << (passed ? "PASS" : "FAIL") << "\n";
}

// One TSA's report: header, runs, statistics, verdict. The error stops the benchmark (the wall
// clock reads before 1970).
Result<BenchmarkTally> benchmark_one_tsa(std::uint64_t runs,
                                         const BenchmarkEnvironment& environment,
                                         const TsaEndpoint& tsa, ModeIo& io) {
  print_header(io.out, runs, tsa);
  // A new tally for each TSA keeps its percentiles and its verdict independent of the others.
  BenchmarkTally tally;
  for (std::uint64_t i = 0; i < runs; ++i) {
    io.out << std::flush;  // keep run lines and the exchange's progress lines in order
    const auto run = run_benchmark_once(i, environment);
    // Leaves before print_report, so an interrupted series shows its run lines but no statistics
    // or verdict.
    if (!run) return fail(run.error());
    tally.add(*run);
    // Printed run by run, so a long benchmark shows its progress before the report.
    print_run(io.out, i, runs, *run);
  }
  io.out << std::flush;
  print_report(io.out, runs, tally);
  return tally;
}

}  // namespace

int run_benchmark_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const WallClock& clock = context.clock;
  // Kept as an optional, because the warning below must tell a missing count from a given one that
  // happens to equal the default.
  HttpsTransport& transport = context.transport;
  const std::optional<std::uint64_t> count =
      command.positionals().empty() ? std::nullopt : run_count(command.positionals().front());
  const std::uint64_t runs = count.value_or(kDefaultBenchmarkRuns);
  // A count the user placed after an option is not the count; the rule keeps the default, and
  // the user is told so before anything else.
  for (const std::string& unread : command.unread()) {
    // Warns only if no count was read, and only for the first word that would have been one. A
    // valid count in the right place makes later numbers irrelevant here.
    if (!count && run_count(unread)) {
      io.err << "qeb_pack_v5: warning: " << escape_control_characters(unread)
             << " was not read as the number of runs, which goes right after --tsa-benchmark; "
             << "running " << runs << "\n";
      break;
    }
  }
  // Read after the count warning, so the user sees that warning even when an option error ends the
  // mode here.
  const auto tsa = read_tsa_options(command, settings, TsaOptionScope::kExchange);
  if (!tsa) return option_error(io, tsa.error());

  // Built once from the whole choice of TSAs and shared by all of the measurements.
  const TokenCheckEnvironment token_check{trust_roots_for(*tsa, settings), clock};
  std::vector<TsaComparisonRow> rows;
  bool all_passed = true;
  // Each TSA is measured alone, in the order given: one request per run, no retry, no hedging.
  for (const TsaEndpoint& endpoint : tsa->plan.endpoints) {
    // The environment below keeps a pointer to this plan, so the plan must live until
    // benchmark_one_tsa returns. Both last for one pass of the loop.
    const TsaPlan plan = single_tsa_plan(endpoint, tsa->plan);
    const BenchmarkEnvironment environment{settings, transport, clock, io.err, token_check, &plan};
    const auto tally = benchmark_one_tsa(runs, environment, endpoint, io);
    if (!tally) return stop_run(io, tally.error());
    // A failing TSA does not end the loop; the rest are still measured, and one FAIL is enough to
    // make the overall verdict FAIL.
    all_passed = all_passed && tally->passed();
    rows.push_back(comparison_row(endpoint, runs, *tally));
  }
  // With a single TSA its own report already carries the verdict, so no table is printed.
  if (rows.size() > 1) print_comparison(io.out, rows, all_passed);
  return all_passed ? kExitOk : kExitFailure;
}

}  // namespace qeb
