// Buffers for secret material, wiped with OPENSSL_cleanse when they die.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qeb {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A text that holds a secret (a key file's contents, a passphrase); wiped before its memory is
// released. A std::string that grows copies itself into a larger buffer and frees the old one
// unwiped, so a secret text is given its whole capacity up front (reserved) and never grows past
// it; wiping covers the whole capacity, not only the current size.
class SecretText {
 public:
  SecretText() = default;
  // Takes the text over. A short text is copied out of the string object rather than moved, so
  // the string it came from is wiped too.
  explicit SecretText(std::string&& text) : text_(std::move(text)) { wipe(text); }
  // The moved-from string's own buffer (the short-string buffer inside the object, when the text
  // was short) still holds the characters; it is wiped too.
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(text_); }

  // An empty text with room for `capacity` characters, so that appending up to that many never
  // moves it.
  static SecretText reserved(std::size_t capacity) {
    SecretText text;
    text.text_.reserve(capacity);
    return text;
  }

  // Cleanses the whole buffer of `text`, the bytes past its size included (what a shorter
  // assignment or a resize left there), and keeps its size (the characters become NUL).
  static void wipe(std::string& text) {
    const std::size_t size = text.size();
    text.resize(text.capacity());  // within the capacity: the buffer stays where it is
    OPENSSL_cleanse(text.data(), text.size());
    text.resize(size);
  }

  // Shortens the text to `size` characters, wiping the characters cut off.
  void truncate(std::size_t size) {
    if (size >= text_.size()) return;
    OPENSSL_cleanse(text_.data() + size, text_.size() - size);
    text_.resize(size);
  }

  std::string& get() { return text_; }
  const std::string& get() const { return text_; }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

}  // namespace qeb
