// Sealing without a time-stamp through the program: the summary, the pack file byte for byte
// against Python's json module, the root against Python's hashlib, the signature against openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/batch_support.hpp"
#include "e2e/e2e_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

// Takes the digits two at a time, so "302a" becomes the two bytes 0x30 and 0x2a. The bound i + 1 <
// size drops a last digit that has no partner, and an empty text gives an empty string. A pair
// that does not start with a number makes std::stoi throw, which fails the calling test.
std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Checks the pack's Ed25519 signature over the 32 raw root bytes with `openssl pkeyutl`.
void expect_openssl_accepts_signature(const nlohmann::json& pack) {
  // openssl reads the key, the message and the signature from files, so they live in a directory
  // of their own and leave the directory listing that the calling test checks untouched.
  TempDir directory;
  // SubjectPublicKeyInfo for an Ed25519 key (RFC 8410) around the raw 32 bytes.
  write_file(directory / "public.der",
             from_hex("302a300506032b6570032100" +
                      pack["signatures"][0]["public_key"].get<std::string>()));
  // The signed message is the root decoded to bytes. Writing the 64 hex characters instead would
  // make openssl reject a good signature.
  write_file(directory / "root.bin", from_hex(pack["root"].get<std::string>()));
  write_file(directory / "signature.bin",
             from_hex(pack["signatures"][0]["signature"].get<std::string>()));
  // With -rawin, pkeyutl takes root.bin as the message itself and not as a digest made beforehand,
  // which is what Ed25519 needs because it hashes inside the signature scheme. Exit status 0 is
  // the only sign of acceptance used here; the output is kept for the failure message.
  const ProcessResult result =
      openssl(directory.path(), {"pkeyutl", "-verify", "-pubin", "-inkey", "public.der", "-keyform",
                                 "DER", "-rawin", "-in", "root.bin", "-sigfile", "signature.bin"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
}

// The pack as Python writes it back with two-space indentation and sorted keys, and the root as
// Python computes it from the canonical unsigned view.
nlohmann::json expect_python_agrees(const std::filesystem::path& pack_path,
                                    const std::vector<std::string>& files = {}) {
  // The files listed here are hashed by Python too, and their digests come back under "sha256",
  // keyed by the path exactly as it was passed. The whole result is returned so that a caller can
  // go on comparing without a second Python run.
  nlohmann::json python = describe_pack(pack_path, files);
  // This compares bytes, not parsed values: a different key order, indentation, escape form or a
  // line feed at the end fails it even when the JSON means the same.
  EXPECT_EQ(read_file(pack_path), python["pretty"].get<std::string>());
  EXPECT_EQ(read_json(pack_path)["root"], python["root"]);
  EXPECT_EQ(read_json(pack_path)["signatures"][0]["fingerprint"], python["fingerprint"]);
  return python;
}

// Covers one seal completely: directory contents, standard output, each member of the pack and the
// signature. The expected digest and root are taken from Python, so the program is not checked
// against its own arithmetic.
TEST(ProgramSeal, SummaryAndPackFile) {
  TempDir directory;
  // The explicit length 16 (8 + 1 + 5 + 2) keeps the NUL byte and what follows it; without it the
  // string would end after "evidence". A reader that stops at NUL or translates line ends would
  // then show up as a wrong digest.
  write_file(directory / "content.bin", std::string("evidence\0bytes\r\n", 16));
  // Taken before and after the run to bracket sealed_at. The checks below compare text, which
  // orders times correctly as long as both sides have the same fixed-width form, from the year
  // down to the second.
  const std::string before = utc_now_text();
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM,
             {"content.bin", "court-evidence", "case/2024/q1", "--no-tsa", "--parent", "prev"});
  const std::string after = utc_now_text();
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  // Each slash of the content_id turns into an underscore in the file name, so no subdirectory
  // appears. The full listing also shows that a run without --key leaves no key file behind.
  EXPECT_EQ(entries(directory.path()),
            (std::vector<std::string>{"case_2024_q1_v5_pack.json", "content.bin"}));

  const std::filesystem::path pack_path = directory / "case_2024_q1_v5_pack.json";
  const auto pack = read_json(pack_path);
  const std::string sealed_at = pack["sealed_at"];
  EXPECT_TRUE(
      std::regex_match(sealed_at, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_LE(before, sealed_at);
  EXPECT_LE(sealed_at, after);
  const std::string content_path = (directory / "content.bin").string();
  const nlohmann::json python = expect_python_agrees(pack_path, {content_path});
  const std::string digest = python["sha256"][content_path];
  const std::string root = python["root"];

  EXPECT_EQ(result.standard_output, text_lines({
                                        "Tessarin Evidence Pack V5",
                                        "profile:     court-evidence",
                                        "content_id:  case/2024/q1",
                                        "hash:        " + digest,
                                        "sealed_at:   " + sealed_at,
                                        "root:        " + root,
                                        "tsa:         none",
                                        "PACK CREATED: case_2024_q1_v5_pack.json",
                                    }));

  EXPECT_EQ(python["members"],
            nlohmann::json({"claims", "content_hash", "content_id", "pack_version", "parent",
                            "profile", "root", "sealed_at", "signatures", "tsa", "version"}));
  EXPECT_EQ(pack["claims"], nlohmann::json::array());
  // Within the braces, a list made only of pairs that start with a string becomes a JSON object,
  // while the plain list of names compared with "members" becomes an array, whose order counts.
  EXPECT_EQ(pack["content_hash"], nlohmann::json({{"alg", "sha256"}, {"digest", digest}}));
  EXPECT_EQ(pack["content_id"], "case/2024/q1");
  EXPECT_EQ(pack["pack_version"], "5.1");
  EXPECT_EQ(pack["parent"], "prev");
  EXPECT_EQ(pack["profile"], "court-evidence");
  // Needed beside the comparison with 5, because the JSON library treats 5 and 5.0 as equal; only
  // the type check rules out a floating-point version.
  EXPECT_TRUE(pack["version"].is_number_integer());
  EXPECT_EQ(pack["version"], 5);
  EXPECT_EQ(pack["tsa"], nlohmann::json({{"present", false}}));
  // Must stop the test on failure, since the next line takes element 0 through a const reference
  // and that is undefined for an empty array.
  ASSERT_EQ(pack["signatures"].size(), 1u);
  const auto& entry = pack["signatures"][0];
  // The four are alg and signature, checked here, public_key, used by the openssl check, and
  // fingerprint, compared with Python's. A new member in the entry has to be added to these
  // checks.
  EXPECT_EQ(entry.size(), 4u);
  EXPECT_EQ(entry["alg"], "ed25519");
  EXPECT_TRUE(std::regex_match(entry["signature"].get<std::string>(), std::regex("[0-9a-f]{128}")));
  expect_openssl_accepts_signature(pack);
  // The file ends with the closing brace and has no line feed after it.
  EXPECT_EQ(read_file(pack_path).back(), '}');
}

// Sends texts that are hard to quote through sealing, the pack file, Python's reading of it and
// verification, and expects the same bytes back at each stage.
TEST(ProgramSeal, AwkwardTextsSurviveSealingAndVerification) {
  struct Row {
    std::string profile;
    std::string content_id;
    std::string parent;
    std::string file_name;
  };
  const Row rows[] = {
      {"quote\" and back\\slash", "a/b/c", "", "a_b_c_v5_pack.json"},
      {"tab\tand\x01\x1f controls", "id \"q\" \\ \xc3\xa9\xe2\x98\x83", "line\nbreak\r\x7f",
       "id \"q\" \\ \xc3\xa9\xe2\x98\x83_v5_pack.json"},
      {"\xf0\x9d\x84\x9e", "/leading/.dots", "p\\u0041", "_leading_.dots_v5_pack.json"},
      {"", "", "", "_v5_pack.json"},
  };
  for (const Row& row : rows) {
    TempDir directory;
    write_file(directory / "content.bin", "content");
    const ProcessResult seal =
        run_in(directory.path(), QEB_TEST_PROGRAM,
               {"content.bin", row.profile, row.content_id, "--parent", row.parent, "--no-tsa"});
    ASSERT_EQ(seal.exit_status, 0) << row.file_name << ": " << seal.standard_error;
    const std::filesystem::path pack_path = directory / row.file_name;
    ASSERT_TRUE(std::filesystem::exists(pack_path)) << row.file_name;
    const auto lines_out = lines(seal.standard_output);
    // The sealing summary holds both texts byte for byte, without escapes. Searching for the two
    // lines as one string also fixes their order.
    EXPECT_NE(seal.standard_output.find("\nprofile:     " + row.profile +
                                        "\ncontent_id:  " + row.content_id + "\n"),
              std::string::npos);
    EXPECT_EQ(lines_out.back(), "PACK CREATED: " + row.file_name);

    expect_python_agrees(pack_path);
    const auto pack = read_json(pack_path);
    EXPECT_EQ(pack["profile"], row.profile);
    EXPECT_EQ(pack["content_id"], row.content_id);
    EXPECT_EQ(pack["parent"], row.parent);

    const ProcessResult verify = run_in(directory.path(), QEB_TEST_PROGRAM,
                                        {"--verify", row.file_name, "--content", "content.bin"});
    EXPECT_EQ(verify.exit_status, 0) << verify.standard_error;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // report is left open.
    EXPECT_EQ(
        verify.standard_output.rfind("PACK VERIFIED\ncontent_id:      " + row.content_id + "\n", 0),
        0u)
        << verify.standard_output;
  }
}

// Ed25519 signatures are deterministic, so the same key in the same second gives the same file.
TEST(ProgramSeal, SameKeyAndSecondGiveIdenticalPacks) {
  // The key and the content are shared from here by absolute path, while each run writes into its
  // own directory. That way neither run finds the other's pack.
  TempDir home;
  ASSERT_EQ(run_in(home.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  write_file(home / "content.bin", "same bytes");
  const std::vector<std::string> arguments = {
      (home / "content.bin").string(), "prof",    "case/1", "--key",
      (home / "key.json").string(),    "--no-tsa"};
  bool compared = false;
  // sealed_at counts whole seconds, so two runs can differ for no other reason than the clock.
  // With 12:00:00 in one pack and 12:00:01 in the other the pair is thrown away and sealed again,
  // up to five times.
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    TempDir first, second;
    ASSERT_EQ(run_in(first.path(), QEB_TEST_PROGRAM, arguments).exit_status, 0);
    ASSERT_EQ(run_in(second.path(), QEB_TEST_PROGRAM, arguments).exit_status, 0);
    const std::string a = read_file(first / "case_1_v5_pack.json");
    const std::string b = read_file(second / "case_1_v5_pack.json");
    if (read_json(first / "case_1_v5_pack.json")["sealed_at"] !=
        read_json(second / "case_1_v5_pack.json")["sealed_at"]) {
      continue;  // the clock ticked over between the runs
    }
    EXPECT_EQ(a, b);
    compared = true;
  }
  // Without this the test would pass when all five pairs were thrown away and nothing had been
  // compared.
  EXPECT_TRUE(compared) << "every attempt straddled a second";
}

TEST(ProgramSeal, WithoutKeyEachRunUsesAFreshKey) {
  TempDir directory;
  write_file(directory / "content.bin", "same bytes");
  nlohmann::json signatures[2];
  for (auto& signature : signatures) {
    ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"content.bin", "p", "id", "--no-tsa"})
                  .exit_status,
              0);
    // Copied out in each round because the second run replaces the pack of the first under the
    // same name.
    signature = read_json(directory / "id_v5_pack.json")["signatures"][0];
  }
  EXPECT_NE(signatures[0]["public_key"], signatures[1]["public_key"]);
  EXPECT_NE(signatures[0]["fingerprint"], signatures[1]["fingerprint"]);
  EXPECT_NE(signatures[0]["signature"], signatures[1]["signature"]);
  EXPECT_EQ(entries(directory.path()),
            (std::vector<std::string>{"content.bin", "id_v5_pack.json"}));
}

// Zero bytes of content are sealed like any other file. The expected value is the well-known
// SHA-256 of empty input, and it must appear both in the summary and in the pack.
TEST(ProgramSeal, EmptyContentFile) {
  TempDir directory;
  write_file(directory / "empty.bin", "");
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"empty.bin", "p", "id", "--no-tsa"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string empty_digest =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_NE(result.standard_output.find("\nhash:        " + empty_digest + "\n"),
            std::string::npos);
  EXPECT_EQ(read_json(directory / "id_v5_pack.json")["content_hash"]["digest"], empty_digest);
}

TEST(ProgramSeal, ExistingPackFileIsReplaced) {
  TempDir directory;
  write_file(directory / "content.bin", "new");
  // The old file is not JSON, so replacing it cannot depend on parsing it. It is also longer than
  // the new pack: if its tail survived, the byte comparison with Python's text would fail.
  write_file(directory / "id_v5_pack.json", std::string(5000, 'x'));
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"content.bin", "p", "id", "--no-tsa"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  expect_python_agrees(directory / "id_v5_pack.json");
  // It is said, on one line of standard error; a first seal under a name says nothing.
  EXPECT_EQ(result.standard_error, "qeb_pack_v5: replacing existing pack id_v5_pack.json\n");
  const ProcessResult first =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"content.bin", "p", "other", "--no-tsa"});
  EXPECT_EQ(first.standard_error, "");
}

// A pack name that is a symbolic link is written through: the file at the end of the chain is
// replaced (or, for a dangling link, created) in its own directory, and the links stay links.
TEST(ProgramSeal, WritesThroughSymbolicLinks) {
  // A relative link text is resolved from the directory that holds the link. All links lie in
  // work, so "../store/old.json" leads to the sibling directory store.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name, link text
    std::string target;                                      // where the pack lands
  };
  const Row rows[] = {
      {"link to a pack in the same directory", {{"id_v5_pack.json", "old.json"}}, "old.json"},
      {"link into another directory",
       {{"id_v5_pack.json", "../store/old.json"}},
       "../store/old.json"},
      {"chain of two links",
       {{"id_v5_pack.json", "hop"}, {"hop", "../store/old.json"}},
       "../store/old.json"},
      {"dangling link", {{"id_v5_pack.json", "../store/new.json"}}, "../store/new.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir top;
    const auto work = top / "work";
    const auto store = top / "store";
    std::filesystem::create_directory(work);
    std::filesystem::create_directory(store);
    write_file(work / "content.bin", "sealed through a link");
    // A file named old.json stands in both directories, so a pack that lands in the wrong one
    // overwrites an earlier text and is noticed below.
    write_file(work / "old.json", "an earlier pack");
    write_file(store / "old.json", "an earlier pack");
    for (const auto& [link, text] : row.links) std::filesystem::create_symlink(text, work / link);

    const ProcessResult result =
        run_in(work, QEB_TEST_PROGRAM, {"content.bin", "p", "id", "--no-tsa"});
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    // Moving a finished file onto the link's own name would turn the link into a regular file.
    // Checking the link text as well shows that no link was made anew with another target.
    for (const auto& [link, text] : row.links) {
      ASSERT_TRUE(std::filesystem::is_symlink(work / link)) << link;
      EXPECT_EQ(std::filesystem::read_symlink(work / link), text);
    }
    // Reads the target by its own path and not through the link, which proves where the bytes
    // landed.
    expect_python_agrees(work / row.target);
    // Whichever old.json is not the target must keep its text. In the dangling row neither is the
    // target, so both are checked.
    for (const std::string other : {"old.json", "../store/old.json"}) {
      if (other != row.target) {
        EXPECT_EQ(read_file(work / other), "an earlier pack") << other;
      }
    }
    const ProcessResult verified =
        run_in(work, QEB_TEST_PROGRAM, {"--verify", "id_v5_pack.json", "--content", "content.bin"});
    EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
    // No temporary file in either directory.
    for (const auto& directory : {work, store}) {
      for (const std::string& name : entries(directory)) EXPECT_NE(name.rfind(".qeb-", 0), 0u);
    }
  }
}

// The pieces of a terminal's standard error that redraw the progress line: the text between a
// carriage return and the erase to the line's end.
std::vector<std::string> progress_draws(const std::string& err) {
  std::vector<std::string> draws;
  // For "\rhashing x: 1\x1b[K" the return is at 0 and the erase at 13, which gives the 12
  // characters between them. A bare "\r\x1b[K" only clears the line; its erase sits at at + 1, so
  // it is not counted as a draw. A return with no erase after it is skipped too.
  for (std::size_t at = err.find('\r'); at != std::string::npos; at = err.find('\r', at + 1)) {
    const std::size_t end = err.find("\x1b[K", at);
    if (end != std::string::npos && end > at + 1) draws.push_back(err.substr(at + 1, end - at - 1));
  }
  return draws;
}

std::size_t code_points(const std::string& text) {
  // In UTF-8 the second and later bytes of a character have the form 10xxxxxx, so counting the
  // other bytes counts characters: C3 A9 gives 1. The result equals terminal columns only for
  // characters that are one column wide.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// On a terminal, the progress line of a content file over 1 GiB stops when hashing ends: every
// "[tsa]" line of the time-stamp exchange starts a line, and nothing is redrawn after hashing.
// The label's path is escaped and the line is cut to the terminal's width.
TEST(ProgramSeal, ProgressLineEndsBeforeTheTimeStampLines) {
  TempDir directory;
  const std::string name = "big\x1b[2Jfile.bin";
  // That is 1,073,745,920 bytes, just past the size at which the progress line is expected. The
  // name carries an escape sequence so that the label has something to escape.
  make_sparse_file(directory / name, (std::uint64_t{1} << 30) + 4096);
  ProcessOptions in_dir;
  in_dir.working_directory = directory.path();
  // 0 means that no --columns option is passed, and the label must then appear whole; 60 sets a
  // width that each draw has to fit.
  for (const int columns : {0, 60}) {
    SCOPED_TRACE(columns);
    // The second round would otherwise find the pack of the first and add a "replacing" line to
    // standard error. In the first round there is nothing to remove, which is no error.
    std::filesystem::remove(directory / "big_v5_pack.json");
    std::vector<std::string> arguments = {QEB_TEST_SYSTEM_PYTHON,
                                          QEB_TEST_SOURCE_DIR "/tests/e2e/batch_pty.py"};
    if (columns != 0) arguments.insert(arguments.end(), {"--columns", std::to_string(columns)});
    // A TSA that refuses at once: the exchange prints its "[tsa]" lines and the pack is sealed.
    arguments.insert(arguments.end(), {QEB_TEST_PROGRAM, name, "p", "big", "--tsa",
                                       "https://127.0.0.1:1/tsr", "--tsa-retries", "0"});
    const ProcessResult driven = testing::run_process(arguments, in_dir);
    // There are two statuses: this one belongs to the Python driver, and run["status"] is that of
    // the program it ran on the terminal.
    ASSERT_EQ(driven.exit_status, 0) << driven.standard_error;
    const auto run = nlohmann::json::parse(driven.standard_output);
    ASSERT_EQ(run["status"], 0) << run["stderr"];
    const std::string err = run["stderr"];
    const std::vector<std::string> draws = progress_draws(err);
    // An empty list would let the loop over the draws pass without checking anything. Failure
    // messages print the text as a JSON value, which escapes its control characters so that they
    // don't act on the terminal of whoever runs the tests.
    ASSERT_FALSE(draws.empty()) << nlohmann::json(err);
    const std::size_t first_tsa = err.find("[tsa] ");
    ASSERT_NE(first_tsa, std::string::npos) << nlohmann::json(err);
    // Nothing but line starts before "[tsa]", and no redraw after the first of them.
    for (std::size_t at = first_tsa; at != std::string::npos; at = err.find("[tsa] ", at + 1)) {
      EXPECT_TRUE(err[at - 1] == '\n' || err.compare(0, at, err, 0, at) == 0)
          << nlohmann::json(err);
      // Two things may come before "[tsa] ": a line feed, or the four characters "\r\x1b[K" that
      // clear the progress line and leave the cursor at its start.
      EXPECT_TRUE(err[at - 1] == '\n' || err.substr(at - 4, 4) == "\r\x1b[K")
          << nlohmann::json(err.substr(0, at));
    }
    EXPECT_EQ(err.find("\rhashing", first_tsa), std::string::npos) << nlohmann::json(err);
    for (const std::string& draw : draws) {
      EXPECT_EQ(draw.find('\x1b'), std::string::npos) << nlohmann::json(draw);
      if (columns != 0) {
        // At width 60 a draw may have 59 characters, so the last column stays free. They are
        // counted as characters because the limit concerns the screen, not bytes.
        EXPECT_LE(code_points(draw), static_cast<std::size_t>(columns - 1)) << nlohmann::json(draw);
        // The whole label, or its start cut to "..." when the counts need the room.
        EXPECT_TRUE(draw.starts_with("hashing big\\u001b[2Jfile.bin: ") ||
                    (draw.starts_with("hashing ") && draw.find("...: ") != std::string::npos))
            << nlohmann::json(draw);
      } else {
        EXPECT_TRUE(draw.starts_with("hashing big\\u001b[2Jfile.bin: ")) << nlohmann::json(draw);
      }
    }
  }
}

// A key file that the group or others may use gets one warning naming the file and its mode; the
// pack is sealed all the same. An owner-only key file gets none.
TEST(ProgramSeal, WarnsAboutAKeyFileThatOthersMayUse) {
  // The expected value is true exactly when mode & 077 is not zero. 0700 gives 0 and no warning,
  // although the owner may execute the file; 0602 gives 2 and 0610 gives 010, so a single write or
  // execute bit for others or the group is enough.
  const std::pair<mode_t, bool> cases[] = {
      {0600, false}, {0400, false}, {0700, false}, {0640, true}, {0604, true},
      {0644, true},  {0660, true},  {0602, true},  {0610, true}, {0666, true},
  };
  TempDir directory;
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "k.json"}).exit_status, 0);
  write_file(directory / "content.bin", "x");
  for (const auto& [mode, warned] : cases) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    SCOPED_TRACE(octal);
    // chmod sets exactly these bits, whereas a mode given when creating the file would be cut by
    // the umask and could lose the very bits under test.
    ASSERT_EQ(::chmod((directory / "k.json").c_str(), mode), 0);
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM,
                                        {"content.bin", "p", "id", "--key", "k.json", "--no-tsa"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    // The same eight summary lines as in a seal without a warning, so the warning does not leak
    // into standard output.
    EXPECT_EQ(lines(result.standard_output).size(), 8u);
    EXPECT_EQ(result.standard_error,
              warned ? "qeb_pack_v5: warning: key file k.json is accessible by others (mode " +
                           std::string(octal) + ")\n"
                     : "");
    std::filesystem::remove(directory / "id_v5_pack.json");  // no "replacing" line next time
  }
}

struct SealStopCase {
  // Also becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> arguments;
  // An empty text is found in any string, so a case that leaves this empty only requires that some
  // diagnostic is printed.
  std::string diagnostic_part;  // must be in the diagnostic
  std::string never_part;       // must not be in it (empty: no condition)
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SealStopCase& c, std::ostream* out) { *out << c.name; }

// RFC 8032 section 7.1, test 2.
constexpr const char* kNulKeySeed =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

class SealStops : public ::testing::TestWithParam<SealStopCase> {};

// Each case must end with status 101, print nothing on standard output, explain itself on standard
// error and leave the directory with the same entries as before.
TEST_P(SealStops, WithStatus101AndNoPack) {
  TempDir directory;
  write_file(directory / "content.bin", "data");
  write_file(directory / "bad_key.json", "{\"private\": \"not hex\"}");
  // The length 10 counts the quote, the brace, the NUL and the seven letters of "garbage"; without
  // it the text would end at the NUL. The part before the seed has 13 characters, the seed 64 and
  // the closing quote and brace 2, so the NUL stands in column 80, the column that the diagnostic
  // must name.
  write_file(directory / "nul_key.json",
             std::string("{\"private\": \"") + kNulKeySeed + std::string("\"}\0garbage", 10));
  std::filesystem::create_directory(directory / "folder");
  // Taken after the input files and the folder are made, so that the comparison at the end shows
  // only what the program itself added or removed.
  const auto before = entries(directory.path());
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, GetParam().arguments);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_FALSE(result.standard_error.empty());
  EXPECT_NE(result.standard_error.find(GetParam().diagnostic_part), std::string::npos)
      << result.standard_error;
  // The guard is needed because searching for an empty text succeeds at position 0, which would
  // fail each case that sets no such condition.
  if (!GetParam().never_part.empty()) {
    EXPECT_EQ(result.standard_error.find(GetParam().never_part), std::string::npos)
        << result.standard_error;
  }
  EXPECT_EQ(entries(directory.path()), before);
}

// The two cases with both a key problem and absent content fix the order of work: the key file is
// judged first, and the content error must not appear. In the NUL case the forbidden part is 16
// characters from the middle of the seed, so the diagnostic may give the position of the error but
// must not quote the private key.
INSTANTIATE_TEST_SUITE_P(
    ProgramSeal, SealStops,
    ::testing::Values(
        SealStopCase{"MissingContent",
                     {"absent.bin", "p", "id", "--no-tsa"},
                     "absent.bin: cannot read content: No such file or directory",
                     ""},
        SealStopCase{"ContentIsADirectory",
                     {"folder", "p", "id", "--no-tsa"},
                     "folder: cannot read content: ",
                     ""},
        SealStopCase{"BadKeyAndMissingContent",
                     {"absent.bin", "p", "id", "--no-tsa", "--key", "bad_key.json"},
                     "key file bad_key.json has a \"private\" member that is not valid hex",
                     "cannot read content"},
        SealStopCase{"MissingKeyAndMissingContent",
                     {"absent.bin", "p", "id", "--no-tsa", "--key", "no_key.json"},
                     "cannot read key file no_key.json: No such file or directory",
                     "cannot read content"},
        SealStopCase{"KeyOptionLast", {"content.bin", "p", "id", "--no-tsa", "--key"}, "", ""},
        // A reader that stopped at the NUL byte took this key and sealed with it.
        SealStopCase{"KeyFileWithNulAndGarbage",
                     {"content.bin", "p", "id", "--no-tsa", "--key", "nul_key.json"},
                     "unexpected characters after the JSON value at line 1 column 80",
                     std::string(kNulKeySeed).substr(20, 16)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qeb::e2e
