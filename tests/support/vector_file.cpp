/*
 * Parses a test vector into ordered attributes and a body, then hands them out through a cursor.
 * parse fills both; take, take_if and take_hex advance next_ only when the wanted name is the next
 * one, and take_body sets a flag. untaken reads the cursor and the flag to report what is left.
 */
#include "support/vector_file.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace qeb::testing {

VectorFile VectorFile::read(const std::filesystem::path& path) {
  return parse(read_file(path), path.stem().string());
}

VectorFile VectorFile::parse(std::string_view text, std::string name) {
  VectorFile vector;
  vector.name_ = std::move(name);
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      throw VectorError(vector.name_ + ": no blank line between the header and the body");
    }
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (line.empty()) break;
    if (line.starts_with("# ")) continue;
    // Only the first ": " splits the line, so "note: a: b" gives the name "note" and the value "a:
    // b". A colon at position 0 would mean an empty name.
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) {
      throw VectorError(vector.name_ +
                        ": header line is not \"name: value\": " + std::string(line));
    }
    vector.attributes_.push_back(
        Attribute{std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
  }
  // from stands just past the blank line. When nothing follows, it equals text.size() and the body
  // is empty.
  vector.body_ = std::string(text.substr(from));
  return vector;
}

std::string VectorFile::take(std::string_view name) {
  if (next_ >= attributes_.size()) {
    throw VectorError(name_ + ": no attribute \"" + std::string(name) + "\" where it is wanted");
  }
  if (attributes_[next_].name != name) {
    throw VectorError(name_ + ": attribute \"" + attributes_[next_].name + "\" where \"" +
                      std::string(name) + "\" is wanted");
  }
  // The cursor moves only here, after both checks, so a failed take leaves the same attribute
  // next.
  return attributes_[next_++].value;
}

std::optional<std::string> VectorFile::take_if(std::string_view name) {
  if (next_ >= attributes_.size() || attributes_[next_].name != name) return std::nullopt;
  return attributes_[next_++].value;
}

Bytes VectorFile::take_hex(std::string_view name) {
  auto decoded = hex_decode(take(name));
  if (!decoded) throw VectorError(name_ + ": \"" + std::string(name) + "\" is not hex");
  return std::move(decoded.value());
}

const std::string& VectorFile::take_body() {
  body_taken_ = true;
  return body_;
}

std::vector<std::string> VectorFile::untaken() const {
  std::vector<std::string> left;
  for (std::size_t i = next_; i < attributes_.size(); ++i) left.push_back(attributes_[i].name);
  if (!body_taken_) left.emplace_back("body");
  return left;
}

std::vector<std::filesystem::path> vector_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") {
      files.push_back(entry.path());
    }
  }
  // directory_iterator gives entries in no set order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qeb::testing
