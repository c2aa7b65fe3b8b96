// One self-updating progress line on standard error while long work goes on, for people watching
// a terminal; nothing at all when standard error is not one, so that output stays as it is.
#pragma once

#ifndef QEB_MODE_DRIVER
#error "driver/progress_line.hpp is for mode drivers and main only"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "base/file_io.hpp"

namespace qeb {

// Whether the process's standard error is a terminal.
bool standard_error_is_terminal();

// The width of the terminal on standard error in columns; 0 when it is not known.
std::size_t standard_error_columns();

// What a progress line counts: work done so far of a known total.
struct ProgressCounts {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;  // 0: a single file, not counted in files
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

// "hashing: 1200/100000 files, 4.7 MiB of 390.6 MiB, 95.2 MiB/s, 0:04 left" from the counts and the
// seconds since the work began. The rate and time left are "--" until there is something to go on.
std::string progress_text(std::string_view label, const ProgressCounts& counts, double seconds);

// `text` (progress_text's line for `label`) made to fit `columns` - 1 columns, counted in code
// points, by cutting the label's end to "..." and, when even that is not enough, the line's end;
// unchanged when `columns` is 0.
std::string fitted_progress_text(std::string_view label, const ProgressCounts& counts,
                                 double seconds, std::size_t columns);

// Redraws `render`'s counts under `label` about four times a second on a thread of its own, with a
// carriage return and an erase to the line's end, until stopped; then erases the line, so that
// what is written next starts on a clean line. Does nothing when not `enabled`. Nothing else may
// write to `out` while it runs.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool enabled, std::string label,
               std::function<ProgressCounts()> counts);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Stops the redrawing and erases the line; the destructor does it too.
  void stop();

 private:
  void draw(bool last);

  std::ostream& out_;
  std::string label_;
  std::function<ProgressCounts()> counts_;
  std::chrono::steady_clock::time_point started_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Reads the progress of hashing a content file (`bytes_done`) to show one line on a terminal when
// the file is over 1 GiB; gives a sink that counts, and a line that is drawn until it is stopped
// (at the latest when it dies). The path in its label is escaped as every echoed path is.
class ContentProgress {
 public:
  ContentProgress(std::ostream& err, const std::optional<std::string>& content_path);
  BytesHashedSink sink();
  // Erases the line; before anything else is written to standard error.
  void stop() {
    if (line_) line_->stop();
  }

 private:
  std::atomic<std::uint64_t> bytes_done_{0};
  std::unique_ptr<ProgressLine> line_;
};

}  // namespace qeb
