// The SQLite layer and the staged file a database is written into: values round-trip with their
// types, failures are SQLite's messages as values, a read-only database refuses writes, and a
// staged file is published without replacing anything or removed when it is not.
#include "base/sqlite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::TempDir;

// Sorts because directory_iterator gives entries in no particular order, so tests can compare the
// result with a literal list. Names starting with a dot are listed too, which makes a leftover
// staged file show up.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Sqlite, ValuesKeepTheirTypes) {
  TempDir dir;
  // SQLite takes a zero-length file for an empty database, so this is enough for a read-write
  // open.
  testing::write_file(dir / "db", "");
  auto database = SqliteDatabase::open(dir / "db", SqliteOpenMode::kReadWrite);
  ASSERT_TRUE(database) << database.error();
  ASSERT_TRUE(database->execute("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n)"));
  {
    auto insert = database->prepare("INSERT INTO t VALUES (?, ?, ?, NULL)");
    ASSERT_TRUE(insert) << insert.error();
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xff};
    ASSERT_TRUE(insert->bind_int64(1, -5));
    // The length is given because the text holds a NUL: 3 letters, 2 bytes of UTF-8, the NUL and
    // "x" make 7. Without it the string would end after 5 bytes.
    ASSERT_TRUE(insert->bind_text(2, std::string("caf\xc3\xa9\0x", 7)));
    ASSERT_TRUE(insert->bind_blob(3, bytes));
    // step() gives true when a row is ready and false when the statement has finished; an INSERT
    // yields no rows, so its first step is already false.
    ASSERT_EQ(insert->step().value(), false);
    // The statement must be reset before it can be bound and run again. Parameters count from 1,
    // while the columns read below count from 0.
    ASSERT_TRUE(insert->reset());
    ASSERT_TRUE(insert->bind_int64(1, 7));
    ASSERT_EQ(insert->step().value(), false);
  }
  auto select = database->prepare("SELECT i, s, b, n FROM t ORDER BY i");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step().value(), true);
  EXPECT_EQ(select->column_type(0), SqliteType::kInteger);
  EXPECT_EQ(select->column_int64(0), -5);
  EXPECT_EQ(select->column_type(1), SqliteType::kText);
  EXPECT_EQ(select->column_text(1), std::string_view("caf\xc3\xa9\0x", 7));
  EXPECT_EQ(select->column_type(2), SqliteType::kBlob);
  const ByteView blob = select->column_blob(2);
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()),
            (std::vector<std::uint8_t>{0, 1, 2, 0xff}));
  EXPECT_EQ(select->column_type(3), SqliteType::kNull);
  // A NULL reads as an empty blob, so only column_type tells it from a stored blob of zero length.
  EXPECT_TRUE(select->column_blob(3).empty());
  ASSERT_EQ(select->step().value(), true);
  EXPECT_EQ(select->column_int64(0), 7);
  ASSERT_EQ(select->step().value(), false);
}

TEST(Sqlite, FailuresAreSqliteMessages) {
  TempDir dir;
  const auto missing = SqliteDatabase::open(dir / "missing", SqliteOpenMode::kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));  // never created

  testing::write_file(dir / "junk", std::string(4096, 'j'));
  auto junk = SqliteDatabase::open(dir / "junk", SqliteOpenMode::kReadOnly);
  ASSERT_TRUE(junk);  // SQLite reads nothing until the first statement
  // Preparing this query needs the schema, so the file's header is read here, and 4096 letters are
  // no SQLite header.
  const auto prepared = junk->prepare("SELECT 1 FROM sqlite_master");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "file is not a database");

  testing::write_file(dir / "db", "");
  auto database = SqliteDatabase::open(dir / "db", SqliteOpenMode::kReadWrite);
  ASSERT_TRUE(database);
  const auto bad = database->prepare("SELECT v FROM nowhere");
  ASSERT_FALSE(bad);
  // SQLite's specific message comes first and the general text of its result code follows in
  // parentheses. Where the two are the same, as with "file is not a database" above, the text
  // stands once.
  EXPECT_EQ(bad.error(), "no such table: nowhere (SQL logic error)");
  ASSERT_TRUE(database->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  const Status null_value = database->execute("INSERT INTO t VALUES (1, NULL)");
  ASSERT_FALSE(null_value);
  EXPECT_EQ(null_value.error(), "NOT NULL constraint failed: t.v (constraint failed)");
  ASSERT_TRUE(database->close());
}

TEST(Sqlite, ReadOnlyRefusesWrites) {
  TempDir dir;
  testing::write_file(dir / "db", "");
  {
    // The writing connection lives only in this block, so it is gone before the file is opened
    // read-only.
    auto database = SqliteDatabase::open(dir / "db", SqliteOpenMode::kReadWrite);
    ASSERT_TRUE(database->execute("CREATE TABLE t (v); INSERT INTO t VALUES (1)"));
  }
  auto database = SqliteDatabase::open(dir / "db", SqliteOpenMode::kReadOnly);
  ASSERT_TRUE(database);
  const Status written = database->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "attempt to write a readonly database");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"db"});  // no journal either
}

TEST(StagedFile, IsPublishedUnderItsNameWithoutReplacing) {
  TempDir dir;
  auto staged = StagedFile::create_beside(dir / "store");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path().parent_path(), dir.path());
  EXPECT_TRUE(staged->path().filename().string().starts_with(".qeb-"));
  testing::write_file(staged->path(), "contents");
  // Until publish() the contents exist only under the temporary name, so nobody can open a
  // half-written "store".
  EXPECT_FALSE(std::filesystem::exists(dir / "store"));
  ASSERT_EQ(staged->publish().value(), CreateOutcome::kCreated);
  EXPECT_EQ(testing::read_file(dir / "store"), "contents");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});

  // A name taken meanwhile is never replaced, and the staged file goes.
  {
    // Staging succeeds although "store" exists; the clash is found at publish(), and comes back as
    // an outcome, not as an error.
    auto second = StagedFile::create_beside(dir / "store");
    ASSERT_TRUE(second);
    testing::write_file(second->path(), "other");
    ASSERT_EQ(second->publish().value(), CreateOutcome::kNameTaken);
  }
  EXPECT_EQ(testing::read_file(dir / "store"), "contents");
  // Checked after the block, once the second staged file has been destroyed.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
}

TEST(StagedFile, GoesWhenNotPublished) {
  TempDir dir;
  {
    auto staged = StagedFile::create_beside(dir / "store");
    ASSERT_TRUE(staged);
    testing::write_file(staged->path(), "half");
    // The move hands over the duty to remove the file. One name is still there while "moved"
    // lives, and none once the block has ended and both objects are destroyed.
    const StagedFile moved = std::move(staged.value());
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  // A missing parent directory is not created: staging itself fails, with the system's message for
  // error 2.
  const auto nowhere = StagedFile::create_beside(dir / "missing" / "store");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qeb
