// --seal-batch and --verify-member through the built program without a time-stamp: batches read
// back by Python, every change of a proof caught, outputs that are never replaced, usage errors
// and the progress line.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "batch/merkle.hpp"
#include "batch/proof.hpp"
#include "e2e/batch_support.hpp"
#include "e2e/fault_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

const std::string kSealBatchUsage =
    "Usage: qeb_pack_v5 --seal-batch <batch_id> <profile> [<path>...] [--files-from <file|->] "
    "[--null] [--key <f>] [--passphrase-file <f>] [--no-tsa] [--parent <t>] [--proof-dir <dir>] "
    "[--jobs <n>] [TSA options]\n";
const std::string kVerifyMemberUsage =
    "Usage: qeb_pack_v5 --verify-member <proof> --content <file> [--strict] "
    "[--trusted-key <hex>]... [--json] [--details] [--at-signing-time] [--tsa-root <pem>]...\n";

class Batch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0); }

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, std::move(options));
  }

  // --seal-batch <id> prof <paths...> --key key.json --no-tsa <more...>
  ProcessResult seal(const std::string& id, const std::vector<std::string>& paths,
                     const std::vector<std::string>& more = {}, ProcessOptions options = {}) {
    std::vector<std::string> arguments = {"--seal-batch", id, "prof"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    arguments.insert(arguments.end(), {"--key", "key.json", "--no-tsa"});
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments, std::move(options));
  }

  ProcessResult verify_member(const std::string& proof, const std::string& content,
                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--verify-member", proof, "--content", content};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments);
  }

  TempDir dir_;
};

class BatchOfSize : public Batch, public ::testing::WithParamInterface<std::size_t> {};

// The tree file, the batch pack and every proof, read by Python: leaves, root, audit paths, the
// tree file as the pack's content, leaves in the byte order of the paths. Then the program itself
// checks members at both ends and in the middle, and the batch pack with its tree file.
TEST_P(BatchOfSize, SealsWhatAnIndependentReadingConfirms) {
  const std::size_t n = GetParam();
  const std::vector<std::string> paths = make_batch_files(dir_.path(), "files", n);
  const std::string id = "batch-" + std::to_string(n);
  const ProcessResult sealed = seal(id, {"files"}, {"--jobs", "3"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_EQ(sealed.standard_error, "");  // not a terminal: no progress text
  const auto tree = read_json(dir_ / (id + "_v5_tree.json"));
  const std::vector<std::string> out = lines(sealed.standard_output);
  ASSERT_EQ(out.size(), 12u) << sealed.standard_output;
  EXPECT_EQ(out[0], "Tessarin Evidence Pack V5 batch");
  EXPECT_EQ(out[3], "files:       " + std::to_string(n));
  EXPECT_EQ(out[4], "tree_root:   " + tree["root"].get<std::string>());
  EXPECT_EQ(out[5], "hash:        " + python_sha256(read_file(dir_ / (id + "_v5_tree.json"))));
  EXPECT_EQ(out[9], "PROOFS WRITTEN: " + id + "_proofs");
  EXPECT_EQ(out[10], "TREE WRITTEN: " + id + "_v5_tree.json");
  EXPECT_EQ(out[11], "PACK CREATED: " + id + "_v5_pack.json");
  EXPECT_EQ(entries(dir_.path()),
            (std::vector<std::string>{id + "_proofs", id + "_v5_pack.json", id + "_v5_tree.json",
                                      "files", "key.json"}));

  const auto checked = batch_check(dir_.path(), id);
  EXPECT_EQ(checked["leaf_count"], n);
  EXPECT_EQ(checked["paths"], paths);

  for (const std::size_t index : {std::size_t{0}, n / 2, n - 1}) {
    const std::string proof = id + "_proofs/" + checked["proofs"][index].get<std::string>();
    const ProcessResult verified = verify_member(proof, paths[index]);
    ASSERT_EQ(verified.exit_status, 0) << proof << "\n" << verified.standard_error;
    EXPECT_EQ(verified.standard_error, "");
    EXPECT_EQ(
        first_lines(verified.standard_output, 7),
        (std::vector<std::string>{
            "MEMBER VERIFIED", "path:            " + paths[index],
            "leaf_index:      " + std::to_string(index), "leaf_count:      " + std::to_string(n),
            "file_digest:     " + python_sha256(read_file(dir_ / paths[index])),
            "tree_root:       " + tree["root"].get<std::string>(), "content_id:      " + id}));
  }
  const ProcessResult pack =
      run({"--verify", id + "_v5_pack.json", "--content", id + "_v5_tree.json"});
  EXPECT_EQ(pack.exit_status, 0) << pack.standard_error;
  EXPECT_EQ(first_lines(pack.standard_output, 2),
            (std::vector<std::string>{"PACK VERIFIED", "content_id:      " + id}));
}

INSTANTIATE_TEST_SUITE_P(ProgramBatch, BatchOfSize, ::testing::Values(1, 2, 3, 7, 1000));

// The list from standard input, NUL-separated: names with a line feed and a leading "-" are plain
// names there, the leaves keep the list's order, and a path is recorded as tidied.
// A proof given to --verify, or a pack given to --verify-member, fails with its fixed report and
// then a line that names the mode which reads that file; the JSON report stays as it is.
TEST_F(Batch, AFileGivenToTheOtherModeSaysWhichModeReadsIt) {
  write_file(dir_ / "a.txt", "a");
  ASSERT_EQ(seal("mix", {"a.txt"}).exit_status, 0);
  const std::string proof = "mix_proofs/a.txt.proof.json";
  const std::string proof_hint = "qeb_pack_v5: " + proof +
                                 " is a member proof of a batch, not a pack: check it with "
                                 "--verify-member <proof> --content <file>\n";
  const std::string pack_hint =
      "qeb_pack_v5: mix_v5_pack.json is a pack, not a member proof: check it with --verify "
      "<pack> (a batch pack with --content <tree file>)\n";

  const ProcessResult verified = run({"--verify", proof});
  EXPECT_EQ(verified.exit_status, 1);
  EXPECT_EQ(verified.standard_error,
            "VERIFICATION FAILED\nCode: UNSUPPORTED_VERSION\n"
            "Reason: expected version 5 / pack_version 5.1\n" +
                proof_hint);
  const ProcessResult member = verify_member("mix_v5_pack.json", "a.txt");
  EXPECT_EQ(member.exit_status, 1);
  EXPECT_EQ(member.standard_error,
            "VERIFICATION FAILED\nCode: MEMBER_UNSUPPORTED_FORMAT\n"
            "Reason: expected format qeb-batch-proof version 1\n" +
                pack_hint);

  const ProcessResult verified_json = run({"--verify", proof, "--json"});
  EXPECT_EQ(verified_json.standard_error, proof_hint);
  EXPECT_EQ(nlohmann::json::parse(verified_json.standard_output)["code"], "UNSUPPORTED_VERSION");
  const ProcessResult member_json = verify_member("mix_v5_pack.json", "a.txt", {"--json"});
  EXPECT_EQ(member_json.standard_error, pack_hint);

  // Any other document that is not a pack gets no such line.
  write_file(dir_ / "other.json", R"({"format": "something-else", "version": 1})");
  EXPECT_EQ(run({"--verify", "other.json"}).standard_error,
            "VERIFICATION FAILED\nCode: UNSUPPORTED_VERSION\n"
            "Reason: expected version 5 / pack_version 5.1\n");
  EXPECT_EQ(verify_member("other.json", "a.txt").standard_error,
            "VERIFICATION FAILED\nCode: MEMBER_UNSUPPORTED_FORMAT\n"
            "Reason: expected format qeb-batch-proof version 1\n");
}

TEST_F(Batch, FilesFromStandardInputKeepTheirOrder) {
  write_file(dir_ / "z", "z");
  write_file(dir_ / "line\nfeed", "lf");
  write_file(dir_ / "-dash", "dash");
  ProcessOptions options;
  options.standard_input = std::string("z\0./line\nfeed\0-dash\0", 20);
  const ProcessResult sealed = seal("list", {"--files-from", "-", "--null"}, {}, options);
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_EQ(batch_check(dir_.path(), "list")["paths"],
            (std::vector<std::string>{"z", "line\nfeed", "-dash"}));
}

// A list is read once from start to end, so besides a regular file it may come from a pipe: a
// shell's process substitution, or a named FIFO that another process writes. The list (250 paths,
// each written with a long "./././" start) is larger than a pipe holds at once (64 KiB), so it is
// read in pieces while the writer waits; the leaves keep its order.
TEST_F(Batch, FilesFromAFileAPipeOrAFifo) {
  const std::vector<std::string> paths = make_batch_files(dir_.path(), "files", 250);
  std::string list;
  for (const std::string& path : paths) {
    for (int i = 0; i < 200; ++i) list += "./";
    list += path + "\n";
  }
  ASSERT_GT(list.size(), 96u << 10);
  write_file(dir_ / "list.txt", list);
  ASSERT_EQ(::mkfifo((dir_ / "list.fifo").c_str(), 0600), 0);
  const struct {
    const char* id;
    const char* script;  // run by bash with the program as $0
  } cases[] = {
      {"regular",
       "exec \"$0\" --seal-batch regular prof --files-from list.txt --key key.json "
       "--no-tsa"},
      {"substituted",
       "exec \"$0\" --seal-batch substituted prof --files-from <(cat list.txt) "
       "--key key.json --no-tsa"},
      {"fifo",
       "cat list.txt >list.fifo & exec \"$0\" --seal-batch fifo prof "
       "--files-from list.fifo --key key.json --no-tsa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ProcessResult sealed =
        testing::run_process({"bash", "-c", c.script, QEB_TEST_PROGRAM}, limited([&] {
                               ProcessOptions options;
                               options.working_directory = dir_.path();
                               return options;
                             }()));
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    EXPECT_EQ(first_lines(sealed.standard_output, 4)[3], "files:       250");
    EXPECT_EQ(batch_check(dir_.path(), c.id)["paths"], paths);
  }
}

// What cannot be read once to its end is still refused as a list, unread: a directory, a device,
// a socket.
TEST_F(Batch, FilesFromThatIsNotAFileOrAFifoIsRefused) {
  write_file(dir_ / "a", "a");
  std::filesystem::create_directory(dir_ / "listdir");
  make_socket(dir_ / "list.socket");
  const std::pair<std::string, std::string> table[] = {
      {"listdir", "Is a directory (os error 21)"},
      {"/dev/zero", "not a regular file or a FIFO"},
      {"list.socket", "not a regular file or a FIFO"},
  };
  for (const auto& [list, error] : table) {
    const auto before = snapshot(dir_.path());
    const ProcessResult result = seal("b", {}, {"--files-from", list}, limited());
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "qeb_pack_v5: cannot read file list " + list + ": " + error + "\n");
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

class BatchOfSeven : public Batch {
 protected:
  void SetUp() override {
    Batch::SetUp();
    paths_ = make_batch_files(dir_.path(), "files", 7);
    const ProcessResult sealed = seal("seven", {"files"});
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    proofs_ = batch_check(dir_.path(), "seven")["proofs"].get<std::vector<std::string>>();
    ASSERT_EQ(proofs_.size(), 7u);
  }

  std::string proof(std::size_t index) const { return "seven_proofs/" + proofs_[index]; }

  // Writes a report to a file of its own for the schema check in TearDown.
  nlohmann::json kept_report(const ProcessResult& result) {
    const std::filesystem::path file = reports_.path() / ("r" + std::to_string(kept_.size()));
    write_file(file, result.standard_output);
    kept_.push_back(file);
    return nlohmann::json::parse(result.standard_output);
  }

  void TearDown() override { EXPECT_EQ(verify_report_schema_errors(kept_), ""); }

  std::vector<std::string> paths_;
  std::vector<std::string> proofs_;
  TempDir reports_;
  std::vector<std::filesystem::path> kept_;
};

// A hex text with its character at `position` changed to another hex digit.
std::string flipped(std::string hex, std::size_t position = 0) {
  hex.at(position) = hex[position] == '0' ? '1' : '0';
  return hex;
}

struct ProofChange {
  std::string name;
  std::function<void(nlohmann::json&)> change;
  std::string code;  // a MEMBER_* code, or the batch pack's failing check
};

std::vector<ProofChange> proof_changes(const nlohmann::json& proof, const std::string& other_path) {
  using nlohmann::json;
  std::vector<ProofChange> table = {
      {"salt", [](json& p) { p["salt"] = flipped(p["salt"], 63); }, "MEMBER_ROOT_MISMATCH"},
      {"file_digest", [](json& p) { p["file_digest"] = flipped(p["file_digest"], 5); },
       "MEMBER_CONTENT_MISMATCH"},
      {"path of another member", [&](json& p) { p["path"] = other_path; }, "MEMBER_ROOT_MISMATCH"},
      {"path spelled untidily", [](json& p) { p["path"] = "./" + p["path"].get<std::string>(); },
       "MEMBER_PROOF_INVALID"},
      {"leaf_index of the neighbour", [](json& p) { p["leaf_index"] = 3; }, "MEMBER_ROOT_MISMATCH"},
      {"leaf_index at the leaf count", [](json& p) { p["leaf_index"] = 7; },
       "MEMBER_PROOF_INVALID"},
      {"audit_path one node short", [](json& p) { p["audit_path"].erase(2); },
       "MEMBER_ROOT_MISMATCH"},
      {"audit_path one node more", [](json& p) { p["audit_path"].push_back(p["salt"]); },
       "MEMBER_ROOT_MISMATCH"},
      {"audit_path node in capitals",
       [](json& p) {
         std::string node = p["audit_path"][0];
         for (char& c : node) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["audit_path"][0] = node;
       },
       "MEMBER_PROOF_INVALID"},
      {"tree_head root", [](json& p) { p["tree_head"]["root"] = flipped(p["tree_head"]["root"]); },
       "MEMBER_ROOT_MISMATCH"},
      // Leaf 2 of 3 has a path of one node, not three.
      {"tree_head leaf_count 3", [](json& p) { p["tree_head"]["leaf_count"] = 3; },
       "MEMBER_ROOT_MISMATCH"},
      // Leaf 2 of 8 has a path of the same shape: the same root, but not the sealed tree head.
      {"tree_head leaf_count 8", [](json& p) { p["tree_head"]["leaf_count"] = 8; },
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"tree_head batch_id", [](json& p) { p["tree_head"]["batch_id"] = "eight"; },
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"tree_head profile", [](json& p) { p["tree_head"]["profile"] = "other"; },
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"tree_head algorithm", [](json& p) { p["tree_head"]["algorithm"] = "sha256-rfc6962"; },
       "MEMBER_TREE_HEAD_INVALID"},
      {"tree_head unknown member", [](json& p) { p["tree_head"]["note"] = ""; },
       "MEMBER_TREE_HEAD_INVALID"},
      {"batch_pack signature",
       [](json& p) {
         auto& entry = p["batch_pack"]["signatures"][0];
         entry["signature"] = flipped(entry["signature"], 100);
       },
       "SIGNATURE_INVALID"},
      {"batch_pack root",
       [](json& p) { p["batch_pack"]["root"] = flipped(p["batch_pack"]["root"], 10); },
       "ROOT_MISMATCH"},
      {"batch_pack sealed_at",
       [](json& p) { p["batch_pack"]["sealed_at"] = "2000-01-01T00:00:00Z"; }, "ROOT_MISMATCH"},
      {"batch_pack content hash",
       [](json& p) {
         auto& digest = p["batch_pack"]["content_hash"]["digest"];
         digest = flipped(digest);
       },
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"batch_pack content_id", [](json& p) { p["batch_pack"]["content_id"] = "eight"; },
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"batch_pack missing", [](json& p) { p.erase("batch_pack"); }, "MEMBER_PROOF_INVALID"},
      // The claim marks a batch pack; the root covers it, so a pack cannot gain it afterwards.
      {"batch_pack claims emptied", [](json& p) { p["batch_pack"]["claims"] = json::array(); },
       "MEMBER_NOT_BATCH_PACK"},
      {"batch_pack claims missing", [](json& p) { p["batch_pack"].erase("claims"); },
       "MEMBER_NOT_BATCH_PACK"},
      {"batch_pack claim of another layout",
       [](json& p) { p["batch_pack"]["claims"] = {"qeb-batch-tree-head/2"}; },
       "MEMBER_NOT_BATCH_PACK"},
      {"batch_pack claims gain one",
       [](json& p) { p["batch_pack"]["claims"].push_back("qeb-batch-tree-head/2"); },
       "ROOT_MISMATCH"},
      {"unknown member", [](json& p) { p["comment"] = "added later"; }, "MEMBER_PROOF_INVALID"},
      {"format", [](json& p) { p["format"] = "qeb-batch-proof-2"; }, "MEMBER_UNSUPPORTED_FORMAT"},
      {"version", [](json& p) { p["version"] = 2; }, "MEMBER_UNSUPPORTED_FORMAT"},
  };
  for (std::size_t i = 0; i < proof["audit_path"].size(); ++i) {
    table.push_back({"audit_path node " + std::to_string(i),
                     [i](json& p) { p["audit_path"][i] = flipped(p["audit_path"][i], 31); },
                     "MEMBER_ROOT_MISMATCH"});
  }
  return table;
}

// Every change of a member's proof fails the check, with the code of the check that catches it,
// in the text report and in the JSON report alike.
TEST_F(BatchOfSeven, EveryChangeOfAProofIsCaught) {
  const std::size_t index = 2;
  const nlohmann::json original = read_json(dir_ / proof(index));
  ASSERT_EQ(original["audit_path"].size(), 3u);
  const ProcessResult intact = verify_member(proof(index), paths_[index], {"--json"});
  ASSERT_EQ(intact.exit_status, 0) << intact.standard_output;
  EXPECT_EQ(kept_report(intact)["verdict"], "verified");

  for (const ProofChange& row : proof_changes(original, paths_[4])) {
    SCOPED_TRACE(row.name);
    nlohmann::json changed = original;
    row.change(changed);
    ASSERT_NE(changed.dump(), original.dump());
    write_file(dir_ / "changed.proof.json", changed.dump());
    const ProcessResult text = verify_member("changed.proof.json", paths_[index]);
    EXPECT_EQ(text.exit_status, 1);
    EXPECT_EQ(text.standard_output, "");
    EXPECT_EQ(first_lines(text.standard_error, 2),
              (std::vector<std::string>{"VERIFICATION FAILED", "Code: " + row.code}))
        << text.standard_error;
    const ProcessResult json = verify_member("changed.proof.json", paths_[index], {"--json"});
    EXPECT_EQ(json.exit_status, 1);
    const nlohmann::json report = kept_report(json);
    EXPECT_EQ(report["verdict"], "failed");
    EXPECT_EQ(report["code"], row.code);
  }
}

TEST_F(BatchOfSeven, ProofThatIsNotJsonOrNotThereIsReported) {
  const std::string text = read_file(dir_ / proof(0));
  write_file(dir_ / "cut.proof.json", text.substr(0, text.size() / 2));
  const ProcessResult cut = verify_member("cut.proof.json", paths_[0], {"--json"});
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_EQ(kept_report(cut)["code"], "MEMBER_PROOF_CORRUPT");

  const ProcessResult missing = verify_member("missing.proof.json", paths_[0], {"--json"});
  EXPECT_EQ(missing.exit_status, 1);
  const nlohmann::json report = kept_report(missing);
  EXPECT_EQ(report["verdict"], "unreadable");
  EXPECT_EQ(report["reason"], "No such file or directory (os error 2)");
  const ProcessResult missing_text = verify_member("missing.proof.json", paths_[0]);
  EXPECT_EQ(missing_text.exit_status, 1);
  EXPECT_EQ(missing_text.standard_error, "ERROR: No such file or directory (os error 2)\n");
}

// The file is checked, not only the proof: a file changed after sealing, another member's file,
// and a file that cannot be read all fail, the member object saying which check failed.
TEST_F(BatchOfSeven, FileThatIsNotTheSealedOneFails) {
  write_file(dir_ / "changed.txt", read_file(dir_ / paths_[1]) + " ");
  const struct {
    const char* name;
    std::string content;
    std::string code;
  } table[] = {
      {"changed after sealing", "changed.txt", "MEMBER_CONTENT_MISMATCH"},
      {"another member's file", paths_[0], "MEMBER_CONTENT_MISMATCH"},
      {"missing", "missing.txt", "MEMBER_CONTENT_READ_FAILED"},
      {"a directory", "files", "MEMBER_CONTENT_READ_FAILED"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const ProcessResult result = verify_member(proof(1), row.content, {"--json"});
    EXPECT_EQ(result.exit_status, 1);
    const nlohmann::json report = kept_report(result);
    EXPECT_EQ(report["code"], row.code);
    EXPECT_EQ(report["member"]["checks"][1],
              (nlohmann::json{{"name", "content"}, {"outcome", "failed"}}));
    EXPECT_EQ(report["member"]["path"], paths_[1]);
  }
  // After the file changes, the sealed file's own proof no longer holds.
  write_file(dir_ / paths_[1], "new bytes");
  const ProcessResult after = verify_member(proof(1), paths_[1]);
  EXPECT_EQ(after.exit_status, 1);
  EXPECT_EQ(first_lines(after.standard_error, 2),
            (std::vector<std::string>{"VERIFICATION FAILED", "Code: MEMBER_CONTENT_MISMATCH"}));
}

// A verified member's JSON report: the batch pack's report with the member object, each field as
// the proof and the tree file have it.
TEST_F(BatchOfSeven, JsonReportCarriesTheMember) {
  const ProcessResult result = verify_member(proof(6), paths_[6], {"--json"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_output;
  EXPECT_EQ(result.standard_error, "");
  const nlohmann::json report = kept_report(result);
  const nlohmann::json tree = read_json(dir_ / "seven_v5_tree.json");
  const nlohmann::json proof_json = read_json(dir_ / proof(6));
  nlohmann::json checks = nlohmann::json::array();
  for (const char* name : {"proof", "content", "audit_path", "tree_head"}) {
    checks.push_back({{"name", name}, {"outcome", "passed"}});
  }
  EXPECT_EQ(report["member"], (nlohmann::json{{"batch_id", "seven"},
                                              {"checks", checks},
                                              {"file_digest", proof_json["file_digest"]},
                                              {"leaf_count", 7},
                                              {"leaf_index", 6},
                                              {"path", paths_[6]},
                                              {"tree_root", tree["root"]}}));
  EXPECT_EQ(report["pack"]["content_id"], "seven");
  EXPECT_EQ(report["pack"]["root"], read_json(dir_ / "seven_v5_pack.json")["root"]);
}

// Whoever gets a signer to seal one file of their choosing cannot turn that single-file pack into
// a batch pack: a tree head written as that file, with a one-leaf tree over a file of theirs,
// makes a proof whose every digest and signature is right, and it is refused because the pack
// does not claim to be a batch pack. The genuine batch pack does, under the same key.
TEST_F(BatchOfSeven, ProofOverASingleFilePackIsRefused) {
  write_file(dir_ / "chosen.txt", "any bytes at all\n");
  Salt salt{};
  const Sha256Digest file_digest = sha256(as_bytes(std::string("any bytes at all\n")));
  const TreeHead head{"forged", "prof", 1, batch_leaf(salt, file_digest, "chosen.txt")};
  write_file(dir_ / "head.json", tree_head_text(head));
  const ProcessResult sealed =
      run({"head.json", "prof", "forged", "--key", "key.json", "--no-tsa"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  const nlohmann::json single_pack = read_json(dir_ / "forged_v5_pack.json");
  EXPECT_EQ(single_pack["claims"], nlohmann::json::array());
  const nlohmann::json forged = {{"audit_path", nlohmann::json::array()},
                                 {"batch_pack", single_pack},
                                 {"file_digest", hex_encode(file_digest)},
                                 {"format", "qeb-batch-proof"},
                                 {"leaf_index", 0},
                                 {"path", "chosen.txt"},
                                 {"salt", hex_encode(salt)},
                                 {"tree_head", nlohmann::json::parse(tree_head_text(head))},
                                 {"version", 1}};
  write_file(dir_ / "forged.proof.json", forged.dump());
  const std::string public_key = read_json(dir_ / "key.json")["public"];

  const ProcessResult text =
      verify_member("forged.proof.json", "chosen.txt", {"--trusted-key", public_key});
  EXPECT_EQ(text.exit_status, 1);
  EXPECT_EQ(text.standard_output, "");
  EXPECT_EQ(text.standard_error,
            "VERIFICATION FAILED\nCode: MEMBER_NOT_BATCH_PACK\nReason: the embedded pack is not a "
            "batch pack: its claims do not hold \"qeb-batch-tree-head/1\"\n");
  const ProcessResult json =
      verify_member("forged.proof.json", "chosen.txt", {"--trusted-key", public_key, "--json"});
  EXPECT_EQ(json.exit_status, 1);
  const nlohmann::json report = kept_report(json);
  EXPECT_EQ(report["code"], "MEMBER_NOT_BATCH_PACK");
  EXPECT_EQ(report["member"]["checks"][0],
            (nlohmann::json{{"name", "proof"}, {"outcome", "failed"}}));
  EXPECT_EQ(report["pack"], nullptr);

  // The batch pack carries the claim, and its members verify under the same key.
  EXPECT_EQ(read_json(dir_ / "seven_v5_pack.json")["claims"],
            nlohmann::json::array({"qeb-batch-tree-head/1"}));
  EXPECT_EQ(verify_member(proof(0), paths_[0], {"--trusted-key", public_key}).exit_status, 0);
}

// A batch never replaces anything: a proof directory that holds a file, an existing tree file or
// batch pack stop the run before any file is read, and the directory stays as it was.
TEST_F(Batch, ExistingOutputsAreNeverReplaced) {
  make_batch_files(dir_.path(), "files", 3);
  const struct {
    const char* name;
    std::vector<std::string> more;
    std::function<void()> prepare;
    std::string error;
  } table[] = {
      {"earlier proofs",
       {},
       [&] { ASSERT_EQ(seal("b", {"files"}).exit_status, 0); },
       "cannot write tree file b_v5_tree.json: it exists already"},
      {"proof directory not empty",
       {},
       [&] {
         std::filesystem::create_directory(dir_ / "b_proofs");
         write_file(dir_ / "b_proofs" / "notes.txt", "mine");
       },
       "cannot write proofs to b_proofs: Directory not empty (os error 39)"},
      {"other proof directory not empty",
       {"--proof-dir", "kept"},
       [&] {
         std::filesystem::create_directory(dir_ / "kept");
         write_file(dir_ / "kept" / "x.proof.json", "{}");
       },
       "cannot write proofs to kept: Directory not empty (os error 39)"},
      {"tree file",
       {},
       [&] { write_file(dir_ / "b_v5_tree.json", "{}"); },
       "cannot write tree file b_v5_tree.json: it exists already"},
      {"batch pack",
       {},
       [&] { write_file(dir_ / "b_v5_pack.json", "{}"); },
       "cannot write pack file b_v5_pack.json: it exists already"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : entries(dir_.path())) {
      if (name != "files" && name != "key.json") std::filesystem::remove_all(dir_ / name);
    }
    row.prepare();
    const auto before = snapshot(dir_.path());
    const ProcessResult again = seal("b", {"files"}, row.more);
    EXPECT_EQ(again.exit_status, 101);
    EXPECT_EQ(again.standard_output, "");
    EXPECT_EQ(again.standard_error, "qeb_pack_v5: " + row.error + "\n");
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

// No output of a batch lands on its own key file, however it is named: the run stops before the
// key is read, says that it is the key file, and the directory stays as it was.
TEST_F(Batch, TheKeyFileIsNeverAnOutput) {
  make_batch_files(dir_.path(), "files", 2);
  const struct {
    const char* name;
    std::string key;
    std::vector<std::string> more;
    std::function<void()> prepare;
    std::string error;
  } table[] = {
      {"key named as the tree file",
       "b_v5_tree.json",
       {},
       [&] { std::filesystem::copy_file(dir_ / "key.json", dir_ / "b_v5_tree.json"); },
       "cannot write tree file b_v5_tree.json: it is the key file b_v5_tree.json"},
      {"tree file links to the key",
       "key.json",
       {},
       [&] { std::filesystem::create_symlink("key.json", dir_ / "b_v5_tree.json"); },
       "cannot write tree file b_v5_tree.json: it is the key file key.json"},
      {"batch pack links to the key",
       "key.json",
       {},
       [&] { std::filesystem::create_symlink("key.json", dir_ / "b_v5_pack.json"); },
       "cannot write pack file b_v5_pack.json: it is the key file key.json"},
      {"key named as the batch pack, through a link",
       "signer",
       {},
       [&] {
         std::filesystem::copy_file(dir_ / "key.json", dir_ / "b_v5_pack.json");
         std::filesystem::create_symlink("b_v5_pack.json", dir_ / "signer");
       },
       "cannot write pack file b_v5_pack.json: it is the key file signer"},
      {"key named as the proof directory",
       "key.json",
       {"--proof-dir", "key.json"},
       [] {},
       "cannot write proofs to key.json: it is the key file key.json"},
      {"proof directory links to the key",
       "key.json",
       {},
       [&] { std::filesystem::create_symlink("key.json", dir_ / "b_proofs"); },
       "cannot write proofs to b_proofs: it is the key file key.json"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : entries(dir_.path())) {
      if (name != "files" && name != "key.json") std::filesystem::remove_all(dir_ / name);
    }
    row.prepare();
    const auto before = snapshot(dir_.path());
    std::vector<std::string> arguments = {"--seal-batch", "b",     "prof",    "files",
                                          "--key",        row.key, "--no-tsa"};
    arguments.insert(arguments.end(), row.more.begin(), row.more.end());
    const ProcessResult result = run(arguments);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "qeb_pack_v5: " + row.error + "\n");
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

struct BatchUsageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string problem;
  std::string usage;
};

void PrintTo(const BatchUsageCase& c, std::ostream* out) { *out << c.name; }

class BatchUsage : public ::testing::TestWithParam<BatchUsageCase> {};

// Wrong arguments name the problem over the mode's usage line, exit with status 2 and touch no
// file; the key and the files are not read.
TEST_P(BatchUsage, NamesTheProblemAndTouchesNothing) {
  TempDir directory;
  write_file(directory / "a.txt", "a");
  const auto before = snapshot(directory.path());
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, GetParam().arguments);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "qeb_pack_v5: " + GetParam().problem + "\n" + GetParam().usage);
  EXPECT_EQ(snapshot(directory.path()), before);
}

const std::vector<std::string> kSeal = {"--seal-batch", "b", "prof", "a.txt", "--no-tsa"};

std::vector<std::string> seal_with(std::vector<std::string> more) {
  std::vector<std::string> arguments = kSeal;
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

const std::string kJobs = "--jobs must be a whole number from 1 to 256";

INSTANTIATE_TEST_SUITE_P(
    ProgramBatch, BatchUsage,
    ::testing::Values(
        BatchUsageCase{"JobsZero", seal_with({"--jobs", "0"}), kJobs, kSealBatchUsage},
        BatchUsageCase{"Jobs257", seal_with({"--jobs", "257"}), kJobs, kSealBatchUsage},
        BatchUsageCase{"JobsNotANumber", seal_with({"--jobs", "x"}), kJobs, kSealBatchUsage},
        BatchUsageCase{"JobsNegative", seal_with({"--jobs", "-1"}), kJobs, kSealBatchUsage},
        BatchUsageCase{"JobsWithoutValue", seal_with({"--jobs"}), "--jobs needs a value",
                       kSealBatchUsage},
        BatchUsageCase{"NullWithoutList", seal_with({"--null"}), "--null goes with --files-from",
                       kSealBatchUsage},
        // Each argument is read once: "--no-tsa" is not both the parent and a flag.
        BatchUsageCase{"ValueThatIsAnOption", seal_with({"--parent", "--no-tsa"}),
                       "--parent needs a value, not the option --no-tsa", kSealBatchUsage},
        BatchUsageCase{"KeyGivenTwice", seal_with({"--key", "key.json", "--key", "other.json"}),
                       "--key is given twice", kSealBatchUsage},
        BatchUsageCase{
            "OptionOfAnotherMode", seal_with({"--strict"}),
            "unknown option --strict (a path that starts with \"-\" is written ./--strict)",
            kSealBatchUsage},
        BatchUsageCase{"VerifyMemberTypo",
                       {"--verify-member", "a.proof.json", "--content", "a.txt", "--stirct"},
                       "unknown option --stirct (did you mean --strict?)",
                       kVerifyMemberUsage},
        BatchUsageCase{"VerifyMemberTwoProofs",
                       {"--verify-member", "a.proof.json", "b.proof.json", "--content", "a.txt"},
                       "unexpected argument b.proof.json",
                       kVerifyMemberUsage},
        BatchUsageCase{"UnknownOption", seal_with({"--fast"}),
                       "unknown option --fast (a path that starts with \"-\" is written ./--fast)",
                       kSealBatchUsage},
        BatchUsageCase{"NoFiles",
                       {"--seal-batch", "b", "prof", "--no-tsa"},
                       "no files to seal",
                       kSealBatchUsage},
        BatchUsageCase{"NoProfile",
                       {"--seal-batch", "b"},
                       "--seal-batch needs <batch_id> <profile>",
                       kSealBatchUsage},
        BatchUsageCase{"VerifyMemberWithoutContent",
                       {"--verify-member", "a.proof.json"},
                       "--verify-member needs <proof> and --content <file>",
                       kVerifyMemberUsage},
        BatchUsageCase{"VerifyMemberAlone",
                       {"--verify-member"},
                       "--verify-member needs <proof> and --content <file>",
                       kVerifyMemberUsage}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal the batch shows a progress line and erases it before the summary; the summary on
// standard output is the same as without one. (The run hashes 256 MiB, so that the line is drawn
// at least once before it is erased.)
TEST_F(Batch, ProgressLineOnATerminalIsErasedAtTheEnd) {
  make_batch_files(dir_.path(), "files", 50);
  make_sparse_file(dir_ / "files" / "large.bin", std::uint64_t{1} << 28);
  ProcessOptions in_dir;
  in_dir.working_directory = dir_.path();
  const std::string pty_script = std::string(QEB_TEST_SOURCE_DIR) + "/tests/e2e/batch_pty.py";
  const ProcessResult driven =
      testing::run_process({QEB_TEST_SYSTEM_PYTHON, pty_script, QEB_TEST_PROGRAM, "--seal-batch",
                            "tty", "prof", "files", "--key", "key.json", "--no-tsa"},
                           in_dir);
  ASSERT_EQ(driven.exit_status, 0) << driven.standard_error;
  const auto run = nlohmann::json::parse(driven.standard_output);
  ASSERT_EQ(run["status"], 0) << run["stderr"];
  const std::string err = run["stderr"];
  EXPECT_TRUE(err.starts_with("\rhashing: ")) << nlohmann::json(err);
  EXPECT_NE(err.find("/51 files, "), std::string::npos) << nlohmann::json(err);
  EXPECT_NE(err.find(" of 256.0 MiB, "), std::string::npos) << nlohmann::json(err);
  EXPECT_TRUE(err.ends_with("\r\x1b[K")) << nlohmann::json(err);
  EXPECT_EQ(without_progress(err), "") << nlohmann::json(err);
  EXPECT_EQ(lines(run["stdout"].get<std::string>()).at(3), "files:       51");
  EXPECT_EQ(batch_check(dir_.path(), "tty")["leaf_count"], 51);
}

}  // namespace
}  // namespace qeb::e2e
