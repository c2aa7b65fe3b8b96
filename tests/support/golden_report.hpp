// The benchmark reports in tests/bench/golden/ and how a test compares the output of
// --tsa-benchmark with one of them.
//
// A golden file is the whole standard output of a benchmark, written by hand from the report's
// layout (tests/bench/golden/README.md). Where a value depends on the run it holds a placeholder:
//   {provider} {endpoint}                        the settings of the run
//   {token_bytes} {avg_token_bytes} {gen_time}   what the TSA's tokens were
//   {error}                                      the failure text of failed runs
//   #.###  #.######                              an elapsed time with 3 or 6 decimals
// A test fills in every placeholder whose value it knows (golden_report) and masks in the output
// the values it cannot know (mask_report), then compares the two texts byte for byte. Elapsed
// times are always masked: the mode reads the monotonic clock itself, and no test can set it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qeb::testing {

// The golden file `name` with each "{key}" of `values` replaced by its value. Throws when the file
// cannot be read or a key does not occur in it; placeholders without a value stay.
std::string golden_report(const std::string& name,
                          const std::map<std::string, std::string>& values);

// Values that mask_report can mask, by field:
//   "request_ms", "verify_ms"            elapsed times in the run lines       -> #.###, #.######
//   "request_statistics"                 request_avg/p50/p95/p99_ms values     -> #.###
//   "verify_statistics"                  verify_avg/p50/p95_ms values          -> #.######
//   "token_bytes", "gen_time"            token size and time in the run lines  -> {token_bytes},
//                                                                                  {gen_time}
//   "avg_token_bytes", "last_gen_time"   the report's values                   ->
//   {avg_token_bytes},
//                                                                                  {gen_time}
//   "error"                              the text after "FAIL " in run lines   -> {error}
// A value is masked only when it has the printed shape (digits, a point and exactly 3 or 6
// decimals for times, one decimal for the mean size, "YYYY-MM-DDThh:mm:ssZ" for times); one of
// another shape stays, and the comparison with the golden file fails on it.
inline const std::set<std::string> kElapsedTimes = {"request_ms", "verify_ms", "request_statistics",
                                                    "verify_statistics"};
inline const std::set<std::string> kTokenValues = {"token_bytes", "gen_time", "avg_token_bytes",
                                                   "last_gen_time"};

struct MaskedReport {
  std::string text;
  std::map<std::string, std::vector<std::string>> values;  // by field, in output order
};

MaskedReport mask_report(const std::string& output, const std::set<std::string>& fields);

// Checks the masked statistics of a report against its masked run times: each mean within the
// rounding of the run lines, each percentile the run time at its index, floor(p * n / 100).
void expect_statistics_of_the_runs(const MaskedReport& report);

// Checks the masked token values of a report against its run lines and against the exchange's
// progress lines on `standard_error`: the mean token size is the mean of the runs' sizes with
// one decimal, each run's time is the time its exchange reported ("[tsa] timestamp: T OK"), and
// the last generation time is the last run's.
void expect_token_values_of_the_runs(const MaskedReport& report, const std::string& standard_error);

}  // namespace qeb::testing
