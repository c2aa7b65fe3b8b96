// Member proofs: the names of proof files (against the Python reference, and one-to-one over
// paths chosen to collide), and reading a proof back, which refuses every change of form.
#include "batch/proof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "batch/reference.hpp"

namespace qeb {
namespace {

using batch_test::python_reference;

// Paths whose names a careless encoding would confuse: a separator against its escape, a leading
// dot against an escaped one, "=" that starts a hashed name, and long paths either side of the
// point where names are hashed.
std::vector<std::string> tricky_paths() {
  // Several entries are pairs: "a/b" becomes a%2Fb, so the literal "a%2Fb" has to become a%252Fb
  // to stay apart. The two spellings of café, composed and with a combining accent, must also keep
  // different names, which rules out Unicode normalization.
  std::vector<std::string> paths = {"a/b",
                                    "a%2Fb",
                                    "a_b",
                                    "a%b",
                                    "a%25b",
                                    ".hidden",
                                    "%2Ehidden",
                                    "a/.hidden",
                                    "..",
                                    "../up",
                                    "=x",
                                    "%3Dx",
                                    "a b",
                                    "a+b",
                                    "A",
                                    "a",
                                    "-",
                                    "_",
                                    "caf\xc3\xa9",
                                    "cafe\xcc\x81",
                                    "\xe6\x97\xa5",
                                    "tab\t",
                                    "new\nline",
                                    "quote\"",
                                    "back\\slash",
                                    "\x7f",
                                    "/abs",
                                    "abs"};
  // The encoded name with its ".proof.json" is at most 240 bytes: 229 name bytes.
  for (const std::size_t length : {228, 229, 230, 300, 4000}) {
    paths.push_back(std::string(length, 'x'));
    // Same length, different last byte: a name made by cutting the path short would collide here.
    paths.push_back(std::string(length - 1, 'x') + "y");
  }
  // Each slash takes three bytes as %2F, so 76 slashes and one x give 76 * 3 + 1 = 229, the
  // longest that is still spelled out. The next path gives 77 * 3 = 231 and goes over.
  paths.push_back(std::string(76, '/') + "x");  // 77 bytes, 229 when encoded
  paths.push_back(std::string(77, '/'));        // 231 when encoded: hashed
  return paths;
}

TEST(ProofFileName, EncodesBytesOutsideTheNameSetAndHashesLongPaths) {
  // The digest is taken over the raw path, not its encoded form. The name is 1 + 64 + 11 = 76
  // bytes whatever the path's length.
  const std::string hashed_4000 = "=" + sha256_hex(std::string(4000, 'x')) + ".proof.json";
  // A dot is escaped only at the start of the name, so "a/.b" keeps its dot while ".profile" does
  // not. "=" is escaped so that a spelled-out name cannot begin like a hashed one.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"report.pdf", "report.pdf.proof.json"},
      {"Dir-1/sub_2/file.v2.txt", "Dir-1%2Fsub_2%2Ffile.v2.txt.proof.json"},
      {"100%", "100%25.proof.json"},
      {".profile", "%2Eprofile.proof.json"},
      {"a/.b", "a%2F.b.proof.json"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "caf%C3%A9%20%E6%97%A5.proof.json"},
      {"=", "%3D.proof.json"},
      {std::string(229, 'x'), std::string(229, 'x') + ".proof.json"},
      {std::string(4000, 'x'), hashed_4000},
  };
  for (const auto& [path, name] : table) EXPECT_EQ(proof_file_name(path), name) << path;
}

// Beyond agreeing with the reference, the names must work as single directory entries: bounded
// length, no slash, no leading dot. Even ".." qualifies, as its first dot is encoded.
TEST(ProofFileName, IsPythonsReadingOneToOneAndAFileName) {
  const std::vector<std::string> paths = tricky_paths();
  const Json expected = python_reference(Json{{"names", paths}})["names"];
  ASSERT_EQ(expected.size(), paths.size());
  std::map<std::string, std::string> seen;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string name = proof_file_name(paths[i]);
    EXPECT_EQ(name, expected[i]) << json_quote(paths[i]);
    EXPECT_LE(name.size(), 240u) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_NE(name.front(), '.') << name;
    // emplace keeps the earlier entry when the name is taken and returns it, so the message can
    // show both paths that share the name.
    const auto [at, inserted] = seen.emplace(name, paths[i]);
    EXPECT_TRUE(inserted) << json_quote(paths[i]) << " and " << json_quote(at->second) << " share "
                          << name;
  }
}

constexpr const char* kDigestA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kDigestB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The digests are fill values, not hashes of real leaves. That is enough here because these tests
// concern the form of a proof, not whether its path leads to the root.
MemberProof sample_member() {
  MemberProof member;
  member.path = "docs/caf\xc3\xa9.txt";
  member.file_digest = batch_test::digest_from_hex(kDigestA);
  member.salt.fill(0x5a);
  member.leaf_index = 5;
  // Three siblings fit leaf 5 of 7: leaf 4, then leaf 6, then the node over leaves 0 to 3.
  member.audit_path = {batch_test::digest_from_hex(kDigestB), Sha256Digest{},
                       batch_test::digest_from_hex(kDigestA)};
  return member;
}

// The leaf count of 7 has to stay above the sample's leaf index 5, and the mutation that sets
// leaf_index to 7 relies on it being exactly the count.
TreeHead sample_head() {
  return TreeHead{"batch/7", "prof", 7, batch_test::digest_from_hex(kDigestB)};
}

// The pack and tree head go in as canonical JSON text, and the pack is a small object with just
// two members.
std::string sample_proof_text() {
  const Json pack{{"content_id", "batch/7"}, {"version", 5}};
  return proof_text(sample_member(), canonical_json(pack),
                    canonical_json(tree_head_json(sample_head())));
}

TEST(ReadProof, ReadsBackWhatProofTextWrote) {
  const std::string text = sample_proof_text();
  // Canonical JSON, as Python writes it with sorted keys and no spaces.
  EXPECT_EQ(text, Json::parse(text).dump());
  const auto read = read_proof(text);
  // Asserted before the result is dereferenced below; on failure the reader's own detail is
  // printed.
  ASSERT_TRUE(read) << read.error().detail;
  const MemberProof expected = sample_member();
  EXPECT_EQ(read->member.path, expected.path);
  EXPECT_EQ(read->member.file_digest, expected.file_digest);
  EXPECT_EQ(read->member.salt, expected.salt);
  EXPECT_EQ(read->member.leaf_index, expected.leaf_index);
  EXPECT_EQ(read->member.audit_path, expected.audit_path);
  EXPECT_EQ(read->tree_head.batch_id, "batch/7");
  EXPECT_EQ(read->tree_head.profile, "prof");
  EXPECT_EQ(read->tree_head.leaf_count, 7u);
  EXPECT_EQ(read->tree_head.root, sample_head().root);
  // The pack comes back as parsed JSON and is compared by value, so member order plays no part.
  EXPECT_EQ(read->batch_pack, (Json{{"content_id", "batch/7"}, {"version", 5}}));
  // The proof stores the tree head in compact form, yet pretty-printing it must give the exact
  // text of the tree file, so that file can be rebuilt from a proof alone.
  EXPECT_EQ(pretty_json(read->tree_head_json), tree_head_text(sample_head()));
}

// One edit to a parsed valid proof, with the fault that read_proof must report for it. The name
// appears in the failure trace.
struct Mutation {
  std::string name;
  std::function<void(Json&)> change;
  ProofFault fault;
};

// A change of one member at the top level or in the tree head.
Mutation set_top(const std::string& member, const Json& value, ProofFault fault) {
  // The lambda captures copies, because it runs long after this call's reference parameters are
  // gone.
  return {member + " = " + value.dump(), [member, value](Json& p) { p[member] = value; }, fault};
}
// Takes no fault argument: a bad value inside the tree head is expected to be reported as an
// invalid tree head.
Mutation set_head(const std::string& member, const Json& value) {
  return {"tree_head." + member + " = " + value.dump(),
          [member, value](Json& p) { p["tree_head"][member] = value; },
          ProofFault::kInvalidTreeHead};
}

// Builds the table in two parts: for the known members, one removal and one value of the wrong
// type each, then hand-picked values that have a plausible type but break a narrower rule.
std::vector<Mutation> mutations() {
  constexpr auto kFormat = ProofFault::kUnsupportedFormat;
  constexpr auto kMember = ProofFault::kInvalidMember;
  constexpr auto kHead = ProofFault::kInvalidTreeHead;
  // The fault depends on where the damage is: format and version mean the format is unsupported,
  // tree_head has its own fault, and the remaining members share kInvalidMember.
  const std::map<std::string, ProofFault> top = {
      {"audit_path", kMember}, {"batch_pack", kMember}, {"file_digest", kMember},
      {"format", kFormat},     {"leaf_index", kMember}, {"path", kMember},
      {"salt", kMember},       {"tree_head", kHead},    {"version", kFormat}};
  std::vector<Mutation> table;
  for (const auto& [member, fault] : top) {
    // The key is copied into the lambda because the map is local and gone by the time the mutation
    // runs.
    table.push_back({"no " + member, [m = member](Json& p) { p.erase(m); }, fault});
    // A value of a type the member never has (an object for a scalar, a number for the rest).
    const bool structured =
        member == "audit_path" || member == "batch_pack" || member == "tree_head";
    table.push_back(set_top(member, structured ? Json(1) : Json::object(), fault));
  }
  for (const std::string member : {"algorithm", "batch_id", "leaf_count", "profile", "root"}) {
    table.push_back(
        {"no tree_head." + member, [member](Json& p) { p["tree_head"].erase(member); }, kHead});
    // leaf_count becomes the string "7", the right number in the wrong type, so a reader that
    // converts strings to numbers would fail here.
    table.push_back(set_head(member, member == "leaf_count" ? Json("7") : Json(7)));
  }
  const std::string zeros(64, '0');
  // Numbers must be integers: 1.0, 5.0 and 7.0 are refused although equal in value. Paths must
  // already be tidy, so "docs//a" is refused and not corrected. Hex must be lower case and of
  // exact length. An audit path of 65 entries is refused, and a 64-bit leaf count can never need
  // more than 64 siblings.
  const std::vector<Mutation> values = {
      {"unknown member", [](Json& p) { p["note"] = ""; }, kMember},
      {"unknown tree_head member", [](Json& p) { p["tree_head"]["note"] = ""; }, kHead},
      set_top("format", "qeb-batch-proof2", kFormat),
      set_top("version", 2, kFormat),
      set_top("version", 1.0, kFormat),
      set_top("version", "1", kFormat),
      set_top("leaf_index", 7, kMember),  // the leaf count
      set_top("leaf_index", ~std::uint64_t{0}, kMember),
      set_top("leaf_index", -1, kMember),
      set_top("leaf_index", 5.0, kMember),
      set_top("leaf_index", "5", kMember),
      set_top("path", "", kMember),
      set_top("path", "./docs/a", kMember),
      set_top("path", "docs//a", kMember),
      set_top("path", "docs/", kMember),
      set_top("salt", zeros.substr(2), kMember),
      set_top("salt", zeros + "00", kMember),
      set_top("salt", zeros.substr(1) + "g", kMember),
      set_top("salt", std::string(kDigestA).substr(0, 62) + "EE", kMember),
      set_top("file_digest", zeros.substr(1), kMember),
      set_top("file_digest", zeros + "0", kMember),
      set_top("file_digest", std::string(kDigestA).substr(0, 62) + "EE", kMember),
      set_top("audit_path", Json::array({zeros, zeros.substr(2)}), kMember),
      set_top("audit_path", Json::array({zeros, 0}), kMember),
      set_top("audit_path", Json::array({zeros, std::string(64, 'F')}), kMember),
      set_top("audit_path", Json(std::vector<std::string>(65, zeros)), kMember),
      set_top("batch_pack", Json::array(), kMember),
      set_top("tree_head", Json::array(), kHead),
      set_head("algorithm", "sha256-rfc6962"),
      set_head("leaf_count", 0),
      set_head("leaf_count", -7),
      set_head("leaf_count", 7.0),
      set_head("root", zeros.substr(2)),
      set_head("root", zeros.substr(1) + "x"),
      set_head("root", std::string(kDigestB).substr(0, 62) + "FF"),
      set_head("batch_id", nullptr),
      set_head("profile", false),
  };
  table.insert(table.end(), values.begin(), values.end());
  return table;
}

// Runs each mutation on a fresh copy of the valid proof, so one fault at a time is present and the
// expected fault is unambiguous.
TEST(ReadProof, RefusesEveryChangeOfForm) {
  const Json valid = Json::parse(sample_proof_text());
  for (const Mutation& mutation : mutations()) {
    SCOPED_TRACE(mutation.name);
    Json changed = valid;
    mutation.change(changed);
    // Confirms that the mutation really changed something. Texts are compared instead of values so
    // that going from 5 to 5.0 counts as a change.
    ASSERT_NE(changed.dump(), valid.dump());
    const auto read = read_proof(changed.dump());
    ASSERT_FALSE(read) << "read as a proof";
    // The kind of fault is checked as well as the refusal, since a proof turned down for the wrong
    // reason would otherwise pass.
    EXPECT_EQ(read.error().fault, mutation.fault) << read.error().detail;
    EXPECT_FALSE(read.error().detail.empty());
  }
}

// Covers empty text, a proof lacking its last brace, a second value after a complete one, a syntax
// error and a repeated key. The repeated key counts as not JSON even though both values are equal,
// so the reader cannot simply keep the last one as many parsers do.
TEST(ReadProof, TextThatIsNotOneJsonValueIsNotAProof) {
  const std::string valid = sample_proof_text();
  for (const std::string& text :
       {std::string(), valid.substr(0, valid.size() - 1), valid + "{}", std::string("{,}"),
        std::string("{\"format\":\"qeb-batch-proof\",\"format\":\"qeb-batch-proof\"}")}) {
    const auto read = read_proof(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().fault, ProofFault::kNotJson) << text;
  }
  // JSON of another shape is not this format.
  for (const std::string text : {"[]", "null", "\"qeb-batch-proof\""}) {
    const auto read = read_proof(text);
    ASSERT_FALSE(read) << text;
    // These texts parse, so the fault moves from kNotJson to kUnsupportedFormat. Even a bare
    // string holding the format's name is not enough without the object around it.
    EXPECT_EQ(read.error().fault, ProofFault::kUnsupportedFormat) << text;
  }
}

}  // namespace
}  // namespace qeb
