// Frozen test vectors kept as files: a header of "name: value" lines (lines starting with "# " are
// comments), one blank line, then the body, the exact bytes of the file under test, to the end.
// A test takes the header's attributes in their order and the body; whatever it leaves untaken
// fails the vector, so that a renamed, reordered or added attribute cannot go unread.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace qeb::testing {

// A fault of a vector file or of the test's reading of it.
class VectorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VectorFile {
 public:
  // Throws VectorError for a header line that is not "name: value" or has no blank line after it.
  static VectorFile read(const std::filesystem::path& path);
  static VectorFile parse(std::string_view text, std::string name);

  const std::string& name() const { return name_; }  // the file's name without ".txt"

  // The value of the next attribute, which must be `name` (VectorError otherwise).
  std::string take(std::string_view name);
  // The value of the next attribute when it is `name`; nothing, and nothing taken, otherwise.
  std::optional<std::string> take_if(std::string_view name);
  // take() of a hex value, decoded (VectorError for bad hex).
  Bytes take_hex(std::string_view name);
  // The body; takes it.
  const std::string& take_body();

  // What the test did not take: the names of the attributes left, and "body" when it was not
  // taken. Empty when the vector was used whole.
  std::vector<std::string> untaken() const;

 private:
  struct Attribute {
    std::string name;
    std::string value;
  };
  std::string name_;
  std::vector<Attribute> attributes_;
  std::size_t next_ = 0;
  std::string body_;
  bool body_taken_ = false;
};

// The vector files ("*.txt") of `directory`, in byte order of their names.
std::vector<std::filesystem::path> vector_files(const std::filesystem::path& directory);

}  // namespace qeb::testing
