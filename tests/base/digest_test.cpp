/*
 * Checks SHA-256 over bytes in memory, over a stream fed in pieces and over files. The published
 * vectors from a JSON file drive the first tests, and the file tests compare with the in-memory
 * result. The rest is about what must not be hashed: things that are not regular files, and a path
 * where something else has replaced the file recorded earlier. Files are made in a temporary
 * directory that each test creates for itself.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::TempDir;

// `message` holds the raw bytes, already decoded from the file's hex, and may contain NUL.
struct Sha256Vector {
  std::string name;
  std::string message;
  std::string digest_hex;
};

// The FIPS 180-4 / RFC 6234 vectors, the million-'a' one expanded from its repeat count.
std::vector<Sha256Vector> load_vectors() {
  const auto document = nlohmann::json::parse(
      testing::read_file(std::string(QEB_TEST_VECTOR_DIR) + "/sha256_vectors.json"));
  std::vector<Sha256Vector> vectors;
  for (const auto& entry : document.at("vectors")) {
    Sha256Vector vector{entry.at("name"), "", entry.at("sha256")};
    // A repeated message is stored as one byte and a count, and any other as the hex of all its
    // bytes.
    if (entry.contains("repeat")) {
      const Bytes byte = hex_decode(entry["repeat"]["byte_hex"].get<std::string>()).value();
      vector.message.assign(entry["repeat"]["count"].get<std::size_t>(),
                            static_cast<char>(byte.at(0)));
    } else {
      const Bytes message = hex_decode(entry.at("message_hex").get<std::string>()).value();
      vector.message.assign(message.begin(), message.end());
    }
    // Tests the loading itself: a million repeated bytes must match a stated length of 8,000,000
    // bits. A wrong expansion shows up here and not just as a wrong digest.
    EXPECT_EQ(vector.message.size() * 8, entry.at("length_bits").get<std::size_t>()) << vector.name;
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

TEST(Sha256, FipsVectors) {
  const auto vectors = load_vectors();
  // Without this count, a file with missing entries would let the loop pass while testing less.
  ASSERT_EQ(vectors.size(), 5u);
  for (const Sha256Vector& vector : vectors) {
    EXPECT_EQ(sha256_hex(vector.message), vector.digest_hex) << vector.name;
    EXPECT_EQ(hex_encode(sha256(as_bytes(vector.message))), vector.digest_hex) << vector.name;
  }
}

TEST(Sha256, StreamInPiecesEqualsOneShot) {
  for (const Sha256Vector& vector : load_vectors()) {
    // SHA-256 works on blocks of 64 bytes. Pieces of 63 and 65 drift across the block boundary, 64
    // meets it exactly, 1 and 7 fill a block in many steps, and the large ones span many blocks at
    // once.
    for (const std::size_t piece : {1, 7, 63, 64, 65, 1000, 65537}) {
      Sha256Stream stream;
      const ByteView all = as_bytes(vector.message);
      for (std::size_t offset = 0; offset < all.size(); offset += piece) {
        // The last piece is cut to what is left, since subspan must not reach past the end.
        stream.update(all.subspan(offset, std::min(piece, all.size() - offset)));
        stream.update(ByteView());  // empty updates change nothing
      }
      EXPECT_EQ(hex_encode(stream.finish()), vector.digest_hex)
          << vector.name << " in pieces of " << piece;
    }
  }
}

TEST(Sha256OfFile, EqualsSha256OfTheBytes) {
  TempDir dir;
  for (const Sha256Vector& vector : load_vectors()) {
    const auto path = dir / (vector.name + ".bin");
    testing::write_file(path, vector.message);
    auto digest = sha256_of_file(path);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(hex_encode(digest.value()), vector.digest_hex) << vector.name;
  }
  // Larger than one read, and not a multiple of the read size, with every byte value.
  std::string large(3 * kHashReadSize + 12345, '\0');
  // Adding i / 7 breaks the 256-byte cycle that i * 31 alone would have.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 7);
  testing::write_file(dir / "large.bin", large);
  auto digest = sha256_of_file(dir / "large.bin");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest.value(), sha256(as_bytes(large)));
}

// A directory and a missing path give the system's error text, while a FIFO and a device, which
// can be opened, get the text "not a regular file".
TEST(Sha256OfFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto directory = sha256_of_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), os_error_text(EISDIR));
  EXPECT_NE(directory.error().find("(os error 21)"), std::string::npos) << directory.error();

  // Nobody ever writes to this FIFO: a reader that waited for a writer would hang here.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = sha256_of_file(fifo);
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error(), "not a regular file");

  // Reading /dev/null ends at once, so without the refusal it would pass for an empty file and
  // yield a digest.
  auto device = sha256_of_file("/dev/null");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error(), "not a regular file");

  auto missing = sha256_of_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// A file hashed as the one a list recorded: the same file is hashed; anything that took its place
// is named and never read, a link not followed and another regular file told apart by its inode.
TEST(Sha256OfListedFile, HashesOnlyTheFileThatWasListed) {
  TempDir dir;
  const auto path = dir / "listed";
  // Device and inode together name a file, as inode numbers are unique only within one file
  // system. lstat looks at the path itself and would not follow a link.
  const auto identity_of = [](const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
    return FileIdentity{status.st_dev, status.st_ino};
  };
  testing::write_file(dir / "secret", "secret");
  // The lambdas refer to `dir` and `path` and run later, once per row. In the "link to itself" row
  // the link leads to the renamed original, so following it would reach the very inode that was
  // listed; it must still be refused as a link.
  const struct {
    const char* name;
    // Returns void, which the ASSERT macros require; a failed one leaves only the lambda, not the
    // test.
    std::function<void()> swap;  // run after the file was listed
    std::string error;           // "" when the listed bytes are hashed
  } table[] = {
      {"unchanged", [] {}, ""},
      {"link", [&] { std::filesystem::create_symlink("secret", path); },
       "the file changed after it was listed (now a symbolic link)"},
      {"link to itself", [&] { std::filesystem::create_symlink("listed.old", path); },
       "the file changed after it was listed (now a symbolic link)"},
      {"other file", [&] { testing::write_file(path, "secret"); },
       "the file changed after it was listed (not the file that was listed)"},
      {"hard link to another file",
       [&] { std::filesystem::create_hard_link(dir / "secret", path); },
       "the file changed after it was listed (not the file that was listed)"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "the file changed after it was listed (now a FIFO)"},
      {"directory", [&] { std::filesystem::create_directory(path); },
       "the file changed after it was listed (now a directory)"},
      {"removed", [] {}, os_error_text(ENOENT)},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Clears what the row before left, which may be a directory, a link or a FIFO. Neither call
    // fails when there is nothing to remove.
    std::filesystem::remove_all(path);
    std::filesystem::remove(dir / "listed.old");
    testing::write_file(path, "listed bytes");
    // Taken before the swap, as a listing would have recorded it.
    const FileIdentity listed = identity_of(path);
    // If the original were deleted first, its inode number could be given to the replacement,
    // which would then pass for the listed file. Only the "removed" row deletes it, because
    // nothing takes its place there.
    if (std::string(row.name) != "unchanged") {
      std::filesystem::rename(path, dir / "listed.old");  // kept, so its inode stays in use
      if (std::string(row.name) == "removed") std::filesystem::remove(dir / "listed.old");
    }
    row.swap();
    // The caller supplies the read buffer; 64 bytes are more than the 12 of "listed bytes".
    Bytes buffer(64);
    const auto digest = sha256_of_listed_file(path, listed, buffer);
    // An empty error text marks the row in which hashing must succeed.
    if (row.error.empty()) {
      ASSERT_TRUE(digest.ok()) << digest.error();
      EXPECT_EQ(*digest, sha256(as_bytes(std::string_view("listed bytes"))));
    } else {
      ASSERT_FALSE(digest.ok());
      EXPECT_EQ(digest.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace qeb
