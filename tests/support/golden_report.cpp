/*
 * Golden files are filled in by replacing placeholders, and report output is masked line by line
 * with a table of regular expressions, the text taken out being kept by field. The two expect
 * functions then recompute means, percentiles and token values from that kept text. They see only
 * the fields that mask_report was asked to mask, so a report masked without them fails these
 * checks.
 */
#include "support/golden_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace qeb::testing {
namespace {

struct Mask {
  const char* field;
  std::regex pattern;  // the masked value is the first group
  const char* replacement;
};

const std::vector<Mask>& masks() {
  static const std::vector<Mask> all = {
      {"request_ms", std::regex(R"(^run .* request_ms=(\d+\.\d{3}) )"), "#.###"},
      {"verify_ms", std::regex(R"(^run .* verify_ms=(\d+\.\d{6}) )"), "#.######"},
      {"token_bytes", std::regex(R"(^run .* token_bytes=(\d+) )"), "{token_bytes}"},
      {"gen_time", std::regex(R"(^run .* \| time: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) tamper=)"),
       "{gen_time}"},
      {"error", std::regex(R"(^run +\d+/\d+ +FAIL (.+)$)"), "{error}"},
      {"request_statistics", std::regex(R"(^request_(?:avg|p50|p95|p99)_ms +(\d+\.\d{3})$)"),
       "#.###"},
      {"verify_statistics", std::regex(R"(^verify_(?:avg|p50|p95)_ms +(\d+\.\d{6})$)"), "#.######"},
      {"avg_token_bytes", std::regex(R"(^avg_token_bytes +(\d+\.\d)$)"), "{avg_token_bytes}"},
      {"last_gen_time", std::regex(R"(^last_gen_time +(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)$)"),
       "{gen_time}"},
  };
  return all;
}

std::vector<double> numbers(const std::vector<std::string>& texts) {
  std::vector<double> values;
  for (const std::string& text : texts) values.push_back(std::stod(text));
  return values;
}

// The run times of one kind against the report's mean and percentiles of them.
void expect_statistics(const std::string& kind, const std::vector<std::string>& runs,
                       const std::vector<std::string>& statistics,
                       const std::vector<double>& percentages, double tolerance) {
  SCOPED_TRACE(kind);
  // The first statistic is the mean and the others follow the order of the percentages, which
  // relies on the report printing its lines in that order.
  ASSERT_EQ(statistics.size(), 1 + percentages.size());
  ASSERT_FALSE(runs.empty());
  const std::vector<double> values = numbers(runs);
  double sum = 0;
  for (const double value : values) sum += value;
  EXPECT_NEAR(std::stod(statistics[0]), sum / static_cast<double>(values.size()), tolerance);
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted instead of values, so that a rank leads back to the text as it was printed.
  std::stable_sort(order.begin(), order.end(),
                   [&values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  for (std::size_t i = 0; i < percentages.size(); ++i) {
    // With 10 runs, p50 gives index 5, the sixth smallest, and p99 gives floor(9.9) = 9, the
    // largest. The cap matters for 100 percent, which would give index 10.
    const auto index = std::min(static_cast<std::size_t>(std::floor(
                                    percentages[i] * static_cast<double>(runs.size()) / 100)),
                                runs.size() - 1);
    // Texts are compared, not numbers, so a percentile must repeat the run's digits exactly.
    EXPECT_EQ(statistics[i + 1], runs[order[index]]) << "p" << percentages[i];
  }
}

}  // namespace

std::string golden_report(const std::string& name,
                          const std::map<std::string, std::string>& values) {
  std::string text = read_file(std::string(QEB_TEST_SOURCE_DIR) + "/tests/bench/golden/" + name);
  for (const auto& [key, value] : values) {
    const std::string placeholder = "{" + key + "}";
    if (text.find(placeholder) == std::string::npos) {
      throw std::invalid_argument(name + " has no placeholder " + placeholder);
    }
    // The search resumes behind the inserted value, so a value that contains its own placeholder,
    // such as "{error}" for error, does not loop forever.
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

MaskedReport mask_report(const std::string& output, const std::set<std::string>& fields) {
  // An unknown field name throws, since it would otherwise mask nothing without notice.
  for (const std::string& field : fields) {
    if (std::none_of(masks().begin(), masks().end(),
                     [&field](const Mask& mask) { return field == mask.field; })) {
      throw std::invalid_argument("no mask for " + field);
    }
  }
  MaskedReport masked;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    for (const Mask& mask : masks()) {
      std::smatch found;
      if (fields.count(mask.field) == 0 || !std::regex_search(line, found, mask.pattern)) continue;
      // The match refers into the line, so its text must be copied out before the replacement
      // changes the line.
      masked.values[mask.field].push_back(found[1]);
      line.replace(static_cast<std::size_t>(found.position(1)),
                   static_cast<std::size_t>(found.length(1)), mask.replacement);
    }
    masked.text += line;
    // A last line without a newline stays without one, which keeps the byte comparison exact.
    if (end < output.size()) masked.text += '\n';
    start = end + 1;
  }
  return masked;
}

void expect_statistics_of_the_runs(const MaskedReport& report) {
  const auto values = [&report](const std::string& field) {
    const auto found = report.values.find(field);
    // A field that was never masked gives an empty list, which then fails a size or equality
    // check.
    return found == report.values.end() ? std::vector<std::string>() : found->second;
  };
  // A mean printed from unrounded times differs from the mean of the rounded run times by at
  // most one unit of the last decimal place.
  expect_statistics("request", values("request_ms"), values("request_statistics"), {50, 95, 99},
                    0.0011);
  // A failed assertion leaves only the helper, so the verify times are checked even when the
  // request times fail.
  expect_statistics("verify", values("verify_ms"), values("verify_statistics"), {50, 95},
                    0.0000011);
}

void expect_token_values_of_the_runs(const MaskedReport& report,
                                     const std::string& standard_error) {
  const auto values = [&report](const std::string& field) {
    const auto found = report.values.find(field);
    return found == report.values.end() ? std::vector<std::string>() : found->second;
  };
  const std::vector<std::string> sizes = values("token_bytes");
  // An empty list would make the mean below divide by zero.
  ASSERT_FALSE(sizes.empty());
  unsigned long long total = 0;
  for (const std::string& size : sizes) total += std::stoull(size);
  char mean[32];
  // Sizes 100, 101 and 101 give 302 / 3, printed as "100.7".
  std::snprintf(mean, sizeof mean, "%.1f",
                static_cast<double>(total) / static_cast<double>(sizes.size()));
  EXPECT_EQ(values("avg_token_bytes"), std::vector<std::string>{mean});

  std::vector<std::string> reported;
  const std::regex progress(R"(\[tsa\] timestamp: (\S+) OK)");
  for (auto it = std::sregex_iterator(standard_error.begin(), standard_error.end(), progress);
       it != std::sregex_iterator(); ++it) {
    reported.push_back((*it)[1]);
  }
  // Comparing whole lists also catches a missing, extra or reordered run.
  EXPECT_EQ(values("gen_time"), reported) << standard_error;
  // back() needs at least one element, so this must stop the function first.
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(values("last_gen_time"), std::vector<std::string>{reported.back()});
}

}  // namespace qeb::testing
