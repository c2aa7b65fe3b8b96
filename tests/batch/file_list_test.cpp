// The files of a batch: lists read from text, paths tidied, directories walked in byte order
// without following links, and every list that cannot make a batch refused with the path named.
#include "batch/file_list.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::TempDir;
using testing::write_file;
using Paths = std::vector<std::string>;

TEST(PathsFromList, SplitsAtLineFeedsOrAtNulBytes) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool nul;
    Paths paths;
  } table[] = {
      {"a\nb/c\n", false, {"a", "b/c"}},
      {"a\nb/c", false, {"a", "b/c"}},  // no line feed after the last
      {"\n\na\n\n\nb\n", false, {"a", "b"}},
      {"", false, {}},
      {"\n", false, {}},
      {" a \n", false, {" a "}},      // spaces belong to the name
      {"a\r\n", false, {"a\r"}},      // so does a carriage return
      {"a\0b\n"s, false, {"a\0b"s}},  // a NUL byte is a byte of the line
      {"a\0b c\0"s, true, {"a", "b c"}},
      {"a\0b"s, true, {"a", "b"}},
      {"\0\0a\0\0"s, true, {"a"}},
      {"line\nfeed\0tab\there\0"s, true, {"line\nfeed", "tab\there"}},
      {""s, true, {}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(paths_from_list(row.text, row.nul), row.paths) << ::testing::PrintToString(row.text);
  }
}

TEST(TidyPath, LeavesOutEmptyAndDotPartsOnly) {
  const std::pair<std::string, std::string> table[] = {
      {"a", "a"},         {"a/./b//c/", "a/b/c"},
      {"./a", "a"},       {"/a//b", "/a/b"},
      {"//", "/"},        {"/", "/"},
      {".", "."},         {"", "."},
      {"./", "."},        {"a/../b", "a/../b"},
      {"../a/.", "../a"}, {".a/b.", ".a/b."},
  };
  for (const auto& [path, tidy] : table) EXPECT_EQ(tidy_path(path), tidy) << path;
}

Paths paths_of(const std::vector<BatchFile>& files) {
  Paths paths;
  for (const BatchFile& file : files) paths.push_back(file.path);
  return paths;
}

class BatchFiles : public ::testing::Test {
 protected:
  // The paths of a batch are relative to the working directory, as the program's are.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir dir_;
  std::filesystem::path previous_;
};

// A directory is walked in the byte order of the paths ("." before "/", "Z" before "a", multi-byte
// UTF-8 after ASCII), with regular files only: links to files and to directories, FIFOs and
// empty directories are left out.
TEST_F(BatchFiles, WalkTakesRegularFilesInByteOrderAndFollowsNoLink) {
  std::filesystem::create_directories("d/a/deep");
  std::filesystem::create_directories("d/empty");
  std::filesystem::create_directories("outside");
  for (const std::string name : {"d/a.b", "d/a/b", "d/a/deep/z", "d/Z", "d/z",
                                 "d/\xc3\xa9t\xc3\xa9", "d/a-", "outside/secret"}) {
    write_file(name, name + " bytes");
  }
  std::filesystem::create_symlink("z", "d/link-to-file");
  std::filesystem::create_directory_symlink("../outside", "d/link-to-dir");
  ASSERT_EQ(::mkfifo("d/fifo", 0644), 0);

  const auto files = batch_files({"d"});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(paths_of(*files),
            (Paths{"d/Z", "d/a-", "d/a.b", "d/a/b", "d/a/deep/z", "d/z", "d/\xc3\xa9t\xc3\xa9"}));
  for (const BatchFile& file : *files) EXPECT_EQ(file.size, file.path.size() + 6) << file.path;

  // The directory's own spelling is tidied; order and files stay.
  const auto spelled = batch_files({"./d//"});
  ASSERT_TRUE(spelled) << spelled.error();
  EXPECT_EQ(paths_of(*spelled), paths_of(*files));
}

// Paths given one by one keep their order; directories among them are walked where they stand.
TEST_F(BatchFiles, GivenPathsKeepTheirOrder) {
  std::filesystem::create_directories("d");
  for (const std::string name : {"z", "a", "d/2", "d/1"}) write_file(name, "x");
  const auto files = batch_files({"z", "./d", "a"});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(paths_of(*files), (Paths{"z", "d/1", "d/2", "a"}));
}

TEST_F(BatchFiles, RefusesListsThatCannotMakeABatch) {
  std::filesystem::create_directories("d");
  std::filesystem::create_directories("empty");
  write_file("d/f", "x");
  write_file("bad\xff", "x");
  std::filesystem::create_symlink("d/f", "link");
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  const struct {
    const char* name;
    Paths paths;
    std::string error_names;  // what the one-line error must name
  } table[] = {
      {"missing file", {"d/f", "missing"}, "missing"},
      {"link given directly", {"link"}, "link"},
      {"FIFO given directly", {"fifo"}, "fifo"},
      {"file named twice", {"d/f", "./d//f"}, "d/f"},
      {"file and its directory", {"d", "d/f"}, "d/f"},
      {"name not UTF-8", {"bad\xff"}, "UTF-8"},
      {"empty directory", {"empty"}, "no files"},
      {"nothing", {}, "no files"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto files = batch_files(row.paths);
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().find(row.error_names), std::string::npos) << files.error();
    EXPECT_EQ(files.error().find('\n'), std::string::npos) << files.error();
  }
}

TEST_F(BatchFiles, RefusesAWalkThatMeetsANameNotInUtf8) {
  std::filesystem::create_directories("d");
  write_file("d/ok", "x");
  write_file("d/bad\xc3", "x");
  const auto files = batch_files({"d"});
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().find("UTF-8"), std::string::npos) << files.error();
}

}  // namespace
}  // namespace qeb
