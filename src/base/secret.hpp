// Memory for secret material (seeds, key-file text, passphrases), cleansed with OPENSSL_cleanse
// before it is given back.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// An allocator that cleanses every block before it gives the block back to `Upstream`. A standard
// container that allocates through it leaves no secret byte in freed memory, neither when it dies
// nor when it grows (growing copies into a new block and frees the old one through here), whatever
// the code that uses the container does. A container that may keep elements inside the object
// itself (std::string's short-string buffer) escapes the allocator, so secret text is held in a
// std::vector, which never does. `Upstream` is std::allocator in the program; tests put an
// allocator there that checks what it is given back.
template <typename T, typename Upstream = std::allocator<T>>
class CleansingAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = typename std::allocator_traits<Upstream>::is_always_equal;
  template <typename U>
  struct rebind {
    using other =
        CleansingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  CleansingAllocator() = default;
  template <typename U, typename OtherUpstream>
  explicit(false) CleansingAllocator(const CleansingAllocator<U, OtherUpstream>& other) noexcept
      : upstream_(other.upstream()) {}

  T* allocate(std::size_t count) {
    return std::allocator_traits<Upstream>::allocate(upstream_, count);
  }
  void deallocate(T* block, std::size_t count) noexcept {
    OPENSSL_cleanse(block, count * sizeof(T));
    std::allocator_traits<Upstream>::deallocate(upstream_, block, count);
  }

  const Upstream& upstream() const noexcept { return upstream_; }
  friend bool operator==(const CleansingAllocator& left, const CleansingAllocator& right) noexcept {
    return left.upstream_ == right.upstream_;
  }

 private:
  [[no_unique_address]] Upstream upstream_{};
};

// A text that holds a secret (a key file's contents, a passphrase). Its characters live only in a
// std::vector that allocates through CleansingAllocator: whatever is appended, moved or dropped,
// every block that held a character is cleansed before it is freed. Copies are not made by
// accident (the copy constructor is deleted); a move hands the block over and leaves nothing
// behind.
template <typename Upstream = std::allocator<char>>
class BasicSecretText {
 public:
  using Chars = std::vector<char, CleansingAllocator<char, Upstream>>;

  BasicSecretText() = default;
  explicit BasicSecretText(std::string_view text) : chars_(text.begin(), text.end()) {}
  BasicSecretText(BasicSecretText&&) noexcept = default;
  BasicSecretText& operator=(BasicSecretText&&) noexcept = default;
  BasicSecretText(const BasicSecretText&) = delete;
  BasicSecretText& operator=(const BasicSecretText&) = delete;
  ~BasicSecretText() = default;

  void append(std::string_view text) { chars_.insert(chars_.end(), text.begin(), text.end()); }

  // Appends `count` NUL characters and returns them, for a writer that fills them in place.
  std::span<char> extend(std::size_t count) {
    const std::size_t at = chars_.size();
    chars_.resize(at + count);
    return std::span<char>(chars_).subspan(at);
  }

  std::string_view view() const { return {chars_.data(), chars_.size()}; }
  std::size_t size() const { return chars_.size(); }
  bool empty() const { return chars_.empty(); }

  // The container itself, for a reader that fills it directly (read_secret_file).
  Chars& chars() { return chars_; }

 private:
  Chars chars_;
};

using SecretText = BasicSecretText<>;

// Cleanses the whole buffer of a std::string that held a secret it did not choose to hold (a
// string value of a parsed key file), the bytes past its size included, and keeps its size (the
// characters become NUL).
inline void wipe_string(std::string& text) {
  const std::size_t size = text.size();
  text.resize(text.capacity());  // within the capacity: the buffer stays where it is
  OPENSSL_cleanse(text.data(), text.size());
  text.resize(size);
}

}  // namespace qeb
