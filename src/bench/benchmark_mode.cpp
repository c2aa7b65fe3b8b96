/*
 * Runs the benchmark from argument to exit code: it takes the run count from the command line,
 * prints a header, then stamps and checks one fresh root per run. Each run feeds a local Tally and
 * prints its own line; print_report turns the tally into statistics and the verdict that decides
 * the exit code. A failed request is counted and the loop goes on, but a clock before 1970 stops
 * it without a report. Output is flushed before each exchange, because progress lines go to a
 * different stream.
 */
#include "bench/benchmark_mode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_member.hpp"

namespace qeb {
namespace {

const std::string kRule(60, '=');

// Formats with a fixed number of decimals, so 12.3456 with 3 decimals gives "12.346". snprintf
// bounds the text to the 64-byte buffer.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void labelled(std::ostream& out, std::string_view label, const std::string& value) {
  std::string line(label);
  // Values line up in column 35. A label of 34 characters or more gets no padding, so its value
  // would follow it directly.
  if (line.size() < 34) line.append(34 - line.size(), ' ');
  out << line << value << "\n";
}

// The empty case avoids a division by zero when no request succeeded; the report then shows 0.
double mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// The steady clock does not jump when the system time is adjusted, which the wall clock used for
// the roots may do.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Root B: root A with every bit of its first byte inverted.
std::string tampered_root(const std::string& root_hex) {
  // Requires valid, non-empty hex; the caller passes a SHA-256 digest. Inverting one byte, say
  // 0x00 to 0xff, keeps the length valid, so the check fails on the content of the root and not on
  // its form.
  Bytes root = hex_decode(root_hex).value();
  root[0] = static_cast<std::uint8_t>(~root[0]);
  return hex_encode(root);
}

// Each of the three vectors holds one entry per successful request, so their sizes equal
// request_success. Failed requests show up in request_fail alone.
struct Tally {
  std::vector<double> request_ms;
  std::vector<double> verify_ms;
  std::vector<std::uint64_t> token_sizes;
  std::uint64_t request_success = 0;
  std::uint64_t request_fail = 0;
  std::uint64_t verify_success = 0;
  std::uint64_t tamper_rejected = 0;
  std::uint64_t false_accept = 0;
  std::string last_gen_time;
};

void print_header(std::ostream& out, std::uint64_t runs, const Settings& settings) {
  out << "\n"
      << kRule << "\n"
      << " JUV / VANTORINE / TESSARIN \xE2\x80\x94 RFC3161 BINDING V5.3\n"
      << kRule << "\n\n";
  labelled(out, "runs", std::to_string(runs));
  labelled(out, "provider", settings.tsa_provider);
  labelled(out, "endpoint", settings.tsa_endpoint);
  out << "\nPositive path:\nroot -> TSA -> token -> imprint == root\n"
      << "\nNegative path:\ntoken(root A) + root B -> MUST reject\n\n";
}

// Prints the statistics and returns the verdict, so the printed PASS or FAIL and the exit code
// come from the same value.
bool print_report(std::ostream& out, std::uint64_t runs, const Tally& tally) {
  double mean_token_bytes = 0.0;
  if (!tally.token_sizes.empty()) {
    // Summing as integers keeps the total exact; only the final division is done in floating
    // point.
    std::uint64_t total = 0;
    for (const std::uint64_t size : tally.token_sizes) total += size;
    mean_token_bytes = static_cast<double>(total) / static_cast<double>(tally.token_sizes.size());
  }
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
  labelled(out, "avg_token_bytes", fixed(mean_token_bytes, 1));
  out << "\n" << kRule << "\n LOCAL TOKEN BINDING VERIFY\n" << kRule << "\n\n";
  // The denominator here is the number of successful requests, not of runs, since without a token
  // there is nothing to verify. With 10 runs and 2 failed requests, a full score reads 8/8.
  labelled(out, "verify_success", of(tally.verify_success, tally.request_success));
  labelled(out, "verify_avg_ms", fixed(mean(tally.verify_ms), 6));
  labelled(out, "verify_p50_ms", fixed(percentile(tally.verify_ms, 50), 6));
  labelled(out, "verify_p95_ms", fixed(percentile(tally.verify_ms, 95), 6));
  labelled(out, "tamper_rejected", of(tally.tamper_rejected, tally.request_success));
  labelled(out, "false_accept", std::to_string(tally.false_accept));
  labelled(out, "last_gen_time", tally.last_gen_time);
  // Failed requests do not by themselves cause FAIL: 9 good runs out of 10 still pass. At least
  // one success is required, so a count of 0 runs ends in FAIL.
  const bool pass = tally.request_success > 0 && tally.verify_success == tally.request_success &&
                    tally.tamper_rejected == tally.request_success && tally.false_accept == 0;
  out << "\n"
      << kRule << "\n\n"
      << "RFC3161_BINDING_V5_3=" << (pass ? "PASS" : "FAIL") << "\n";
  return pass;
}

}  // namespace

// Accepts decimal digits with one optional leading "+": "+12" gives 12, while "+", "-3" and "12x"
// give nothing. Zero is accepted.
std::optional<std::uint64_t> parse_run_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a further digit 5 just fits and gives UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  // Sorts a copy, so the tally keeps its samples in run order.
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double index = std::floor(p * static_cast<double>(sorted.size()) / 100.0);
  // For p = 99 and 10 samples the index is floor(9.9) = 9, so p99 and p95 both show the slowest
  // request. The clamp matters once p reaches 100.
  const std::size_t clamped = std::min(static_cast<std::size_t>(index), sorted.size() - 1);
  return sorted[clamped];
}

int run_benchmark_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                       const WallClock& clock, HttpsTransport& transport) {
  // The count is read from the third argument only. A missing or malformed one falls back to the
  // default without a message.
  const std::uint64_t runs = arguments.size() > 2
                                 ? parse_run_count(arguments[2]).value_or(kDefaultBenchmarkRuns)
                                 : kDefaultBenchmarkRuns;
  std::ostream& out = io.out;
  print_header(out, runs, settings);

  const TokenCheckEnvironment environment{freetsa_root_path(settings), clock};
  const TsaClientContext client{settings, transport, clock, io.err};
  Tally tally;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const auto now = clock.now();
    if (!now) {
      // Pushes out the lines already written before stop_run reports the error.
      out << std::flush;
      return stop_run(io, kClockBeforeEpoch);
    }
    const std::string root_a =
        sha256_hex("juv-tsa-v5.3:" + std::to_string(i) + ":" + to_decimal(*now));
    char run_label[64];
    // The label counts from 1 while the root uses i from 0. Padding to three digits keeps the
    // columns aligned up to 999 runs, as in "run   1/10 ".
    std::snprintf(run_label, sizeof run_label, "run %3llu/%-3llu",
                  static_cast<unsigned long long>(i + 1), static_cast<unsigned long long>(runs));

    out << std::flush;  // keep run lines and the exchange's progress lines in order
    const auto request_start = std::chrono::steady_clock::now();
    const auto response = request_tsa_token(root_a, client);
    const double request_ms = elapsed_ms(request_start);
    if (!response) {
      // Only this failure ends the benchmark; the others are counted and printed as a FAIL line,
      // and leave no sample behind.
      if (response.error().clock_before_epoch) {
        return stop_run(io, response.error().text);
      }
      ++tally.request_fail;
      out << run_label << " FAIL " << response.error().text << "\n";
      continue;
    }
    tally.request_ms.push_back(request_ms);
    ++tally.request_success;
    tally.token_sizes.push_back(response->token.size());
    tally.last_gen_time = response->gen_time;

    // Prepared before the verify timer starts, so only the check itself is measured.
    const Json tsa = tsa_member_obtained(*response, root_a, settings);
    const auto verify_start = std::chrono::steady_clock::now();
    const TsaVerifyResult positive = verify_tsa_token(tsa, root_a, environment);
    const double verify_ms = elapsed_ms(verify_start);
    tally.verify_ms.push_back(verify_ms);
    if (positive.status == TsaVerifyStatus::kVerified) ++tally.verify_success;

    // Same token, other root. The check runs after verify_ms is taken and so does not affect the
    // timing.
    const TsaVerifyResult tamper = verify_tsa_token(tsa, tampered_root(root_a), environment);
    // Only an imprint mismatch counts as a proper rejection. If the check fails for another
    // reason, neither counter moves and the verdict becomes FAIL, because tamper_rejected falls
    // short of request_success.
    if (tamper.code == "TSA_IMPRINT_MISMATCH") {
      ++tally.tamper_rejected;
    } else if (tamper.status == TsaVerifyStatus::kVerified) {
      ++tally.false_accept;
    }

    out << run_label << " request_ms=" << fixed(request_ms, 3)
        << " verify_ms=" << fixed(verify_ms, 6) << " token_bytes=" << response->token.size()
        << " positive=" << render(positive) << " tamper=" << render(tamper) << "\n";
  }
  out << std::flush;
  return print_report(out, runs, tally) ? kExitOk : kExitFailure;
}

}  // namespace qeb
