/*
 * Formats progress counts as one line of text and keeps that line up to date on a terminal from a
 * background thread. The thread draws, then sleeps on a condition variable until the redraw
 * interval passes or a stop is asked for, and erases the line as its last act. Hashing code only
 * adds to an atomic counter, which the thread reads at each redraw.
 */
#include "driver/progress_line.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "base/utf8.hpp"

namespace qeb {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// Divides by 1024 until the value is below it or the units run out: 1536 gives "1.5 KiB", 1023
// stays "1023 B".
std::string byte_amount(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// Rounds to whole seconds first, so 59.5 gives "1:00". Hours appear only when needed: 75 gives
// "1:15", 3725 gives "1:02:05". The value must not be negative.
std::string duration_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(std::llround(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

// 0 switches the fitting of the line off, so a failed query leaves the text whole.
std::size_t standard_error_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

// Counts every byte that is not a UTF-8 continuation byte (binary 10xxxxxx).
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first `count` code points of `text`.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    // Stops at the first byte of the code point after the last wanted one, so a multi-byte
    // character is never split.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

}  // namespace

std::string fitted_progress_text(std::string_view label, const ProgressCounts& counts,
                                 double seconds, std::size_t columns) {
  std::string text = progress_text(label, counts, seconds);
  if (columns == 0) return text;
  // The last column stays free: a line that fills the terminal's width wraps on some terminals.
  const std::size_t room = columns > 1 ? columns - 1 : 1;
  const std::size_t length = code_points(text);
  if (length <= room) return text;
  const std::size_t excess = length - room;
  const std::size_t label_length = code_points(label);
  if (label_length > 3) {
    // The dots take 3 columns of their own: a label of 20 that is 5 too long keeps 12, and 12 + 3
    // is 15. Labels of 3 or fewer are left alone, as dots would not shorten them.
    const std::size_t kept = label_length > excess + 3 ? label_length - excess - 3 : 0;
    text = progress_text(std::string(first_code_points(label, kept)) + "...", counts, seconds);
  }
  return std::string(first_code_points(text, room));
}

std::string progress_text(std::string_view label, const ProgressCounts& counts, double seconds) {
  std::string text(label);
  text += ": ";
  if (counts.files_total != 0) {
    text += std::to_string(counts.files_done) + "/" + std::to_string(counts.files_total) + " files";
  }
  // Measured in bytes when there are bytes to count, in files otherwise.
  const bool in_bytes = counts.bytes_total != 0 || counts.files_total == 0;
  if (in_bytes) {
    if (counts.files_total != 0) text += ", ";
    text += byte_amount(static_cast<double>(counts.bytes_done)) + " of " +
            byte_amount(static_cast<double>(counts.bytes_total));
  }
  const double done = static_cast<double>(in_bytes ? counts.bytes_done : counts.files_done);
  const double total = static_cast<double>(in_bytes ? counts.bytes_total : counts.files_total);
  // Too early for a steady rate, and with nothing done the rate would be 0 and the division below
  // would fail.
  if (seconds < 0.5 || done <= 0) return text + ", -- /s, -- left";
  const double rate = done / seconds;
  // With 1 MiB of 4 MiB done after 2 s, the rate is 512.0 KiB/s and 3 MiB remain, so "0:06 left".
  // Work beyond the total, as when a file grows, shows 0:00.
  const double remaining = total > done ? (total - done) / rate : 0.0;
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%.0f files/s", rate);
  return text + ", " + (in_bytes ? byte_amount(rate) + "/s" : std::string(rate_text)) + ", " +
         duration_text(remaining) + " left";
}

ProgressLine::ProgressLine(std::ostream& out, bool enabled, std::string label,
                           std::function<ProgressCounts()> counts)
    : out_(out),
      label_(std::move(label)),
      counts_(std::move(counts)),
      started_(std::chrono::steady_clock::now()) {
  if (!enabled) return;
  // Started in the body, once all members are initialized. The lock is held while drawing, so the
  // counts callback must not call stop().
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      draw(false);
      wake_.wait_for(guard, kRedrawInterval, [this] { return stopping_; });
    }
    draw(true);
  });
}

ProgressLine::~ProgressLine() { stop(); }

void ProgressLine::stop() {
  // Not joinable means never enabled or already stopped, which makes repeated calls harmless.
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock, so the thread cannot test the flag and then miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ProgressLine::draw(bool last) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  // "\r" back to the line's start, "\x1b[K" erases to its end (ECMA-48 EL).
  if (last) {
    out_ << "\r\x1b[K" << std::flush;
    return;
  }
  // Erasing after the text removes what a longer previous line left behind.
  out_ << "\r" << fitted_progress_text(label_, counts_(), elapsed.count(), standard_error_columns())
       << "\x1b[K" << std::flush;
}

ContentProgress::ContentProgress(std::ostream& err,
                                 const std::optional<std::string>& content_path) {
  constexpr std::uint64_t kShownAbove = std::uint64_t{1} << 30;
  struct stat status {};
  // Only a regular file has a size to measure against; a file of exactly 1 GiB still gets no line.
  if (!content_path || !standard_error_is_terminal() ||
      ::stat(content_path->c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) <= kShownAbove) {
    return;
  }
  const auto total = static_cast<std::uint64_t>(status.st_size);
  // The callback reads bytes_done_, which is declared before line_ and so outlives the thread that
  // line_ joins when destroyed.
  line_ = std::make_unique<ProgressLine>(
      err, true, "hashing " + escape_control_characters(*content_path), [this, total] {
        return ProgressCounts{0, 0, bytes_done_.load(), total};
      });
}

BytesHashedSink ContentProgress::sink() {
  // Without a line there is nothing to count for, so the sink is empty. Otherwise it refers to
  // this object, which must outlive the hashing.
  if (!line_) return {};
  return [this](std::uint64_t bytes) { bytes_done_ += bytes; };
}

}  // namespace qeb
