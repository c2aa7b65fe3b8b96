/*
 * Checks how obtain_passphrase picks a passphrase from a file, an environment value or a terminal,
 * in that order, and which values it refuses. sources and with_file build the input for each call,
 * and ScriptedPrompt plays the terminal, so a test can see both the result and which questions
 * were asked. A source that is given but unusable must end in its own error without falling
 * through to the next one, which is why the refusal tests supply a working terminal and then
 * expect no prompts.
 */
#include "keys/passphrase.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <optional>

#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::TempDir;

// A terminal that gives queued answers and records what it was asked; without answers it behaves
// as a process without a terminal.
class ScriptedPrompt final : public SecretPrompt {
 public:
  // The answers are used up from the front, one for each question, so their order is the order in
  // which they are typed.
  explicit ScriptedPrompt(std::deque<std::string> answers) : answers_(std::move(answers)) {}

  // The question is recorded before looking for an answer, so one that fails still counts: with
  // the single answer "same", prompts ends up holding two entries.
  Result<SecretText, PromptFailure> read_secret(std::string_view prompt,
                                                std::size_t max_bytes) override {
    // Builds a string of its own from the view, so the record stays valid after the caller's
    // prompt text is gone.
    prompts.emplace_back(prompt);
    // Runs on every question, so the repeat question must pass the same limit as the first.
    EXPECT_EQ(max_bytes, kMaxPassphraseBytes);
    if (answers_.empty()) {
      // This text comes back in parentheses at the end of the error from obtain_passphrase, and
      // the tests below compare it word for word.
      return fail(PromptFailure{true, "/dev/tty: No such device or address (os error 6)"});
    }
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return SecretText(answer);
  }

  std::vector<std::string> prompts;

 private:
  std::deque<std::string> answers_;
};

// The environment value and the terminal, without a passphrase file.
PassphraseSources sources(const char* environment, SecretPrompt* terminal) {
  PassphraseSources made;
  // A null pointer stands for a variable that is not set, which lets the terminal be asked. An
  // empty string is a variable set to nothing, and that is refused.
  made.environment = environment;
  // The prompt stays owned by the test, which reads its prompts after the call, so it must outlive
  // the sources made here.
  made.terminal = terminal;
  return made;
}

// `sources` with the file of "--passphrase-file <path>" when there is a path.
PassphraseSources with_file(const std::optional<std::string>& path, PassphraseSources sources) {
  // Without a path the choice keeps its default, the case where the option was not given. That
  // differs from kPathMissing, where the option is present but has no path after it.
  if (path) {
    sources.file_choice = PassphraseFileChoice::kPath;
    sources.file = *path;
  }
  return sources;
}

TEST(ObtainPassphrase, FileThenEnvironmentThenTerminal) {
  TempDir dir;
  testing::write_file(dir / "pass", "from the file\nsecond line\n");
  // Holds a single answer: if the file or environment call took it, the last call would have
  // nothing left to read.
  ScriptedPrompt terminal({"typed"});
  const PassphraseSources all = sources("from the environment", &terminal);
  const PassphraseSources no_environment = sources(nullptr, &terminal);

  // with_file changes its own copy, so the same sources can be used again without the file in the
  // next call.
  auto from_file =
      obtain_passphrase(with_file((dir / "pass").string(), all), PassphraseUse::kUnlock, "k.json");
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(from_file->view(), "from the file");
  auto from_environment =
      obtain_passphrase(with_file(std::nullopt, all), PassphraseUse::kUnlock, "k.json");
  ASSERT_TRUE(from_environment.ok()) << from_environment.error();
  EXPECT_EQ(from_environment->view(), "from the environment");
  EXPECT_TRUE(terminal.prompts.empty());

  auto typed =
      obtain_passphrase(with_file(std::nullopt, no_environment), PassphraseUse::kUnlock, "k.json");
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(typed->view(), "typed");
  // To unlock, the question is asked once; a typing error shows up when the key does not open, so
  // there is no repeat.
  EXPECT_EQ(terminal.prompts, std::vector<std::string>{"Passphrase for key file k.json: "});
}

// The first line of the file, without its line break; the rest of the file does not matter.
TEST(ObtainPassphrase, FirstLineOfTheFile) {
  // One "\n" or "\r\n" ends the line and is dropped, while spaces and non-ASCII bytes are kept.
  // The last row is exactly at the limit and passes, so the line break does not count towards it.
  const std::pair<std::string, std::string> cases[] = {
      {"secret", "secret"},
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret\nother\n", "secret"},
      {"secret\r", "secret\r"},  // no line break after the carriage return: part of the line
      {" spaces around \n", " spaces around "},
      {"caf\xc3\xa9 \xe2\x98\x83\n", "caf\xc3\xa9 \xe2\x98\x83"},  // bytes as given
      {std::string(kMaxPassphraseBytes, 'x') + "\n", std::string(kMaxPassphraseBytes, 'x')},
  };
  TempDir dir;
  for (const auto& [contents, passphrase] : cases) {
    testing::write_file(dir / "pass", contents);
    // The empty braces leave out the environment and the terminal, so the passphrase can only come
    // from the file. Even with kProtect it is read once, with no repeat.
    auto obtained = obtain_passphrase(with_file((dir / "pass").string(), {}),
                                      PassphraseUse::kProtect, "k.json");
    ASSERT_TRUE(obtained.ok()) << obtained.error();
    EXPECT_EQ(obtained->view(), passphrase);
  }
}

TEST(ObtainPassphrase, RefusedFiles) {
  TempDir dir;
  const std::string path = (dir / "pass").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so if this row's file were
  // opened that way the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::optional<std::string> contents;  // nullopt: no file written
    std::string file;
    std::string error;
  };
  // The limits apply separately. The row of '#' characters has a good first line but 7 + 65536 =
  // 65543 bytes in all, so it is refused for the size of the file, while 1025 times 'x' is a small
  // file with too long a line.
  const Row rows[] = {
      {"", path, "the passphrase from passphrase file " + path + " is empty"},
      {"\nsecret\n", path, "the passphrase from passphrase file " + path + " is empty"},
      {"\r\n", path, "the passphrase from passphrase file " + path + " is empty"},
      {std::string(kMaxPassphraseBytes + 1, 'x'), path,
       "the passphrase from passphrase file " + path + " is longer than 1024 bytes"},
      {"secret\n" + std::string(kMaxPassphraseFileBytes, '#'), path,
       "cannot read passphrase file " + path + ": larger than 65536 bytes"},
      {std::nullopt, (dir / "missing").string(),
       "cannot read passphrase file " + (dir / "missing").string() +
           ": No such file or directory (os error 2)"},
      {std::nullopt, dir.path().string(),
       "cannot read passphrase file " + dir.path().string() + ": Is a directory (os error 21)"},
      // A FIFO is refused unread, so a writer that never comes cannot hang the run.
      {std::nullopt, (dir / "fifo").string(),
       "cannot read passphrase file " + (dir / "fifo").string() + ": not a regular file"},
  };
  ScriptedPrompt terminal({"never asked"});
  for (const Row& row : rows) {
    // Rows with contents share one path and overwrite each other; the others point at something
    // that is missing or not a regular file.
    if (row.contents) testing::write_file(path, *row.contents);
    // The environment value and the terminal would both give a passphrase, so an error here proves
    // that a bad file is not passed over.
    auto obtained = obtain_passphrase(with_file(row.file, sources("environment", &terminal)),
                                      PassphraseUse::kUnlock, "k.json");
    ASSERT_FALSE(obtained.ok()) << row.error;
    EXPECT_EQ(obtained.error(), row.error);
  }
  // "--passphrase-file" as the last argument names no file; the other sources are not used.
  PassphraseSources last = with_file(std::nullopt, sources("environment", &terminal));
  last.file_choice = PassphraseFileChoice::kPathMissing;
  auto obtained = obtain_passphrase(last, PassphraseUse::kUnlock, "k.json");
  ASSERT_FALSE(obtained.ok());
  EXPECT_EQ(obtained.error(), "--passphrase-file needs a file path");
  EXPECT_TRUE(terminal.prompts.empty());
}

TEST(ObtainPassphrase, EnvironmentValue) {
  // One byte over the limit. The table below keeps only a pointer into this string, so it has to
  // live as long as the table.
  const std::string long_value(kMaxPassphraseBytes + 1, 'e');
  const std::pair<const char*, std::string> refused[] = {
      {"", "the passphrase from QEB_PACK_PASSPHRASE is empty"},
      {long_value.c_str(), "the passphrase from QEB_PACK_PASSPHRASE is longer than 1024 bytes"},
  };
  ScriptedPrompt terminal({"never asked"});
  for (const auto& [value, error] : refused) {
    auto obtained = obtain_passphrase(with_file(std::nullopt, sources(value, &terminal)),
                                      PassphraseUse::kProtect, "k.json");
    ASSERT_FALSE(obtained.ok());
    EXPECT_EQ(obtained.error(), error);
  }
  EXPECT_TRUE(terminal.prompts.empty());
}

TEST(ObtainPassphrase, TerminalAsksTwiceToProtect) {
  struct Row {
    std::deque<std::string> answers;
    std::vector<std::string> prompts;
    std::string passphrase;  // empty: refused with `error`
    std::string error;
  };
  const std::string ask = "New passphrase for key file k.json: ";
  const std::string again = "Repeat the passphrase: ";
  // An empty passphrase marks a row that must be refused. The answers are compared byte for byte,
  // so "same" and "same " differ, and the last row runs out of answers at the repeat question.
  const Row rows[] = {
      {{"same", "same"}, {ask, again}, "same", ""},
      {{"one", "other"}, {ask, again}, "", "the two passphrases typed differ"},
      {{"same", "same "}, {ask, again}, "", "the two passphrases typed differ"},
      // An empty answer is refused at once, before the second question.
      {{"", ""}, {ask}, "", "the passphrase from the terminal is empty"},
      {{"same"},
       {ask, again},
       "",
       "no passphrase for key file k.json: give --passphrase-file <file>, set QEB_PACK_PASSPHRASE, "
       "or run on a terminal (/dev/tty: No such device or address (os error 6))"},
  };
  for (const Row& row : rows) {
    // A new terminal for each row starts with an empty record and the row's own answers.
    ScriptedPrompt terminal(row.answers);
    auto obtained = obtain_passphrase(with_file(std::nullopt, sources(nullptr, &terminal)),
                                      PassphraseUse::kProtect, "k.json");
    // Compared before the outcome is looked at, so refused rows also show how many questions were
    // asked.
    EXPECT_EQ(terminal.prompts, row.prompts);
    if (row.passphrase.empty()) {
      ASSERT_FALSE(obtained.ok());
      EXPECT_EQ(obtained.error(), row.error);
      // The error must not repeat what was typed. Empty answers are skipped because an empty
      // string is found at position 0 of any text. Answers in a new row must not be words that the
      // message itself contains.
      for (const auto& answer : row.answers) {
        if (!answer.empty()) {
          EXPECT_EQ(obtained.error().find(answer), std::string::npos);
        }
      }
    } else {
      ASSERT_TRUE(obtained.ok()) << obtained.error();
      EXPECT_EQ(obtained->view(), row.passphrase);
    }
  }
}

TEST(ObtainPassphrase, NoSourceSaysHowToGiveOne) {
  const std::string how =
      "no passphrase for key file keys/k.json: give --passphrase-file <file>, set "
      "QEB_PACK_PASSPHRASE, or run on a terminal";
  // There is a terminal object here but it cannot be read, so its reason is added to the advice.
  // The second call below has no terminal to ask, and the advice stands alone.
  ScriptedPrompt no_terminal({});
  auto without_terminal = obtain_passphrase(with_file(std::nullopt, sources(nullptr, &no_terminal)),
                                            PassphraseUse::kUnlock, "keys/k.json");
  ASSERT_FALSE(without_terminal.ok());
  EXPECT_EQ(without_terminal.error(), how + " (/dev/tty: No such device or address (os error 6))");
  auto nothing =
      obtain_passphrase(with_file(std::nullopt, {}), PassphraseUse::kUnlock, "keys/k.json");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), how);
}

}  // namespace
}  // namespace qeb
