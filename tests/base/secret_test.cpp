#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace qeb {
namespace {

// What the blocks given back to CheckingAllocator held.
struct Releases {
  std::size_t allocated = 0;
  std::size_t released = 0;
  std::size_t released_with_data = 0;  // blocks with a byte other than 0 in them
};
Releases g_releases;

// An upstream allocator that records every block given back to it and whether any byte of it was
// still set. Stateless, so that containers default-construct it as they do std::allocator.
template <typename T>
class CheckingAllocator {
 public:
  using value_type = T;
  CheckingAllocator() = default;
  template <typename U>
  explicit(false) CheckingAllocator(const CheckingAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t count) {
    ++g_releases.allocated;
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* block, std::size_t count) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    ++g_releases.released;
    if (std::any_of(bytes, bytes + count * sizeof(T), [](unsigned char b) { return b != 0; })) {
      ++g_releases.released_with_data;
    }
    std::allocator<T>().deallocate(block, count);
  }
  friend bool operator==(const CheckingAllocator&, const CheckingAllocator&) { return true; }
};

class SecretMemory : public ::testing::Test {
 protected:
  void SetUp() override { g_releases = {}; }
};

constexpr std::string_view kPiece = "correct horse battery staple ";

// The check itself finds what is left behind: a vector that grows through a plain allocator frees
// blocks that still hold the text.
TEST_F(SecretMemory, APlainVectorLeavesTheTextInTheBlocksItOutgrew) {
  {
    std::vector<char, CheckingAllocator<char>> plain;
    for (int i = 0; i < 20; ++i) plain.insert(plain.end(), kPiece.begin(), kPiece.end());
  }
  EXPECT_GT(g_releases.released, 1u);
  EXPECT_EQ(g_releases.released_with_data, g_releases.released);
}

// Every block a secret text ever held is cleansed before it is freed: the blocks it outgrew while
// text was appended piece by piece (and extended in place), the block a moved-to text held before
// it was assigned, and the last block when the text dies. A move hands the block over without a
// copy.
TEST_F(SecretMemory, EveryFreedBlockOfASecretTextWasCleansed) {
  using CheckedText = BasicSecretText<CheckingAllocator<char>>;
  {
    CheckedText text;
    for (int i = 0; i < 20; ++i) text.append(kPiece);
    std::fill_n(text.extend(64).begin(), 64, 'f');
    const std::size_t grown = g_releases.released;
    EXPECT_GE(grown, 3u);  // it grew, and the blocks it left were given back

    const char* block = text.view().data();
    CheckedText moved(std::move(text));
    EXPECT_EQ(moved.view().data(), block);
    EXPECT_EQ(moved.size(), 20 * kPiece.size() + 64);
    EXPECT_EQ(g_releases.released, grown);

    CheckedText other("a second passphrase");
    other = std::move(moved);
    EXPECT_EQ(other.view().data(), block);
    EXPECT_EQ(g_releases.released, grown + 1);  // the second passphrase's block
  }
  EXPECT_EQ(g_releases.released, g_releases.allocated);
  EXPECT_EQ(g_releases.released_with_data, 0u);
}

// The allocator is a standard one: a container that allocates nodes of another type (rebind)
// cleanses those too, and a byte vector that shrinks to fit cleanses the block it leaves.
TEST_F(SecretMemory, RebindingAndShrinkingKeepCleansing) {
  {
    std::list<char, CleansingAllocator<char, CheckingAllocator<char>>> nodes;
    for (const char c : kPiece) nodes.push_back(c);
    nodes.pop_front();
    std::vector<std::uint8_t, CleansingAllocator<std::uint8_t, CheckingAllocator<std::uint8_t>>>
        seed(64, 0xAB);
    seed.resize(32);
    seed.shrink_to_fit();
  }
  EXPECT_EQ(g_releases.released, kPiece.size() + 2);
  EXPECT_EQ(g_releases.released, g_releases.allocated);
  EXPECT_EQ(g_releases.released_with_data, 0u);
}

bool all_zero(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// A std::string that held a secret it did not choose (a string value of a parsed key file) is
// wiped over its whole buffer, past its size too, and keeps its buffer and size.
TEST(WipeString, CoversTheWholeCapacityAndKeepsTheBuffer) {
  std::string text;
  text.reserve(64);
  const char* buffer = text.data();
  text.append("first line\nand the rest of the file");
  text.resize(10);

  wipe_string(text);
  EXPECT_EQ(text.size(), 10u);
  EXPECT_EQ(text.data(), buffer);
  text.resize(text.capacity());
  EXPECT_TRUE(all_zero(text));
}

}  // namespace
}  // namespace qeb
