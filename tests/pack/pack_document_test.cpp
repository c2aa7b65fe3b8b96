/*
 * Pins down the pack document: its canonical text, the unsigned view, the root hashed from that
 * view, and the output file name. Packs are built from fixed fields, or parsed from short JSON
 * texts, and the root is checked both against Python and against a plain hash of the view's text.
 * The view empties the root and the first signature and drops "tsa", so a root can be computed
 * first and stored in the same document afterwards without changing it.
 */
#include "pack/pack_document.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/digest.hpp"
#include "support/process.hpp"

namespace qeb {
namespace {

PackFields sample_fields() {
  PackFields fields;
  fields.content_digest_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  fields.content_id = "reports/2024/q1";
  fields.parent = "";
  fields.profile = "default";
  fields.sealed_at = "2024-03-05T07:08:09Z";
  fields.public_key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  fields.fingerprint = "21fe31dfa154a261";
  return fields;
}

// sha256 of Python's canonical dump of the JSON text, as an outside reference for the root.
std::string python_canonical_sha256(const std::string& json_text) {
  testing::ProcessOptions options;
  options.standard_input = json_text;
  const auto result = testing::run_process(
      {QEB_TEST_PYTHON, "-c",
       "import hashlib, json, sys\n"
       "value = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
       "text = json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
       "sys.stdout.write(hashlib.sha256(text.encode('utf-8')).hexdigest())\n"},
      options);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  return result.standard_output;
}

TEST(BuildUnsignedPack, CanonicalTextListsTheMembersInByteOrder) {
  const Json pack = build_unsigned_pack(sample_fields());
  EXPECT_EQ(
      canonical_json(pack),
      R"({"claims":[],"content_hash":{"alg":"sha256","digest":)"
      R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
      R"("content_id":"reports/2024/q1","pack_version":"5.1","parent":"","profile":"default",)"
      R"("root":"","sealed_at":"2024-03-05T07:08:09Z","signatures":[{"alg":"ed25519",)"
      R"("fingerprint":"21fe31dfa154a261","public_key":)"
      R"("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",)"
      R"("signature":""}],"version":5})");
  // The document as built is its own unsigned view.
  EXPECT_EQ(canonical_json(unsigned_view(pack)), canonical_json(pack));
  // The two version members differ in type: 5 is a number and "5.1" a string. Swapping either type
  // would change the canonical text, and with it the root.
  EXPECT_TRUE(pack["version"].is_number_integer());
  EXPECT_TRUE(pack["pack_version"].is_string());
}

TEST(PackRoot, EqualsPythonSha256OfTheCanonicalText) {
  PackFields awkward = sample_fields();
  // Quote, backslash, control characters and DEL: the places where two JSON writers are most
  // likely to escape differently and so hash different bytes.
  awkward.profile = "say \"hi\"\\ \x01\x1f\x7f / \t\n";
  awkward.content_id = "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80/x";
  // U+2028, a line separator that some JSON writers escape; here it has to stay as its three UTF-8
  // bytes.
  awkward.parent = "\xe2\x80\xa8parent";
  // Larger than the pieces in which the canonical text is hashed, escapes across their borders.
  PackFields large = sample_fields();
  // Each round is 7 bytes raw but 14 in Python's dump (the quote and newline take 2 each, the
  // control character 6), so this member alone comes to 560,000 bytes.
  for (int i = 0; i < 40000; ++i) large.profile += "ab\"\x01\n\xc3\xa9";
  large.parent = std::string(150000, 'p');
  for (const PackFields& fields : {sample_fields(), awkward, large}) {
    const Json pack = build_unsigned_pack(fields);
    const std::string root = pack_root_hex(pack);
    EXPECT_EQ(root.size(), 64u);
    // An unsigned pack equals its own view, so Python can hash the whole document without knowing
    // the rules for root, signature and tsa.
    EXPECT_EQ(root, python_canonical_sha256(pretty_json(pack))) << fields.profile.substr(0, 40);
    EXPECT_EQ(root, sha256_hex(canonical_json(unsigned_view(pack))));
  }
}

// One rule of the view: an input pack and the exact canonical text expected for it.
struct ViewCase {
  std::string why;
  std::string pack;
  std::string view;  // canonical text
};

TEST(UnsignedView, Rules) {
  const ViewCase cases[] = {
      {"root and signature emptied, tsa removed",
       R"({"root":"ab","signatures":[{"alg":"ed25519","signature":"cd"}],"tsa":{"present":false}})",
       R"({"root":"","signatures":[{"alg":"ed25519","signature":""}]})"},
      {"missing root and signature are added", R"({"signatures":[{"alg":"ed25519"}]})",
       R"({"root":"","signatures":[{"alg":"ed25519","signature":""}]})"},
      {"only the first signature entry",
       R"({"root":"","signatures":[{"signature":"1"},{"signature":"2"}]})",
       R"({"root":"","signatures":[{"signature":""},{"signature":"2"}]})"},
      {"root of another type is replaced", R"({"root":5,"signatures":[{"signature":null}]})",
       R"({"root":"","signatures":[{"signature":""}]})"},
      {"unknown members are kept", R"({"extra":{"b":[1,{"c":null}]},"root":"x","zzz":true})",
       R"({"extra":{"b":[1,{"c":null}]},"root":"","zzz":true})"},
      {"null tsa is removed too", R"({"root":"","tsa":null})", R"({"root":""})"},
      {"non-object first signature untouched", R"({"signatures":[5,{"signature":"x"}]})",
       R"({"root":"","signatures":[5,{"signature":"x"}]})"},
      {"null first signature stays null", R"({"signatures":[null]})",
       R"({"root":"","signatures":[null]})"},
      {"empty signatures stay empty", R"({"signatures":[]})", R"({"root":"","signatures":[]})"},
      {"signatures as an object untouched", R"({"signatures":{"signature":"x"}})",
       R"({"root":"","signatures":{"signature":"x"}})"},
      {"nested tsa members are not the pack's tsa", R"({"claims":[{"tsa":1}],"x":{"tsa":2}})",
       R"({"claims":[{"tsa":1}],"root":"","x":{"tsa":2}})"},
  };
  for (const ViewCase& c : cases) {
    auto pack = parse_json(c.pack);
    ASSERT_TRUE(pack.ok()) << c.why;
    // A copy taken before the call, to show that the view is made without touching its argument.
    const Json before = pack.value();
    EXPECT_EQ(canonical_json(unsigned_view(pack.value())), c.view) << c.why;
    EXPECT_EQ(pack.value(), before) << c.why << ": the input itself is not changed";
  }
}

TEST(UnsignedView, StrippingInPlaceHandsBackWhatTheViewEmpties) {
  Json pack = parse_json(R"({"claims":[],"root":"ab","signatures":[{"signature":"cd"}],)"
                         R"("tsa":{"present":false}})")
                  .value();
  // Must come before the strip, which changes the pack itself and hands the old values back.
  const std::string view = canonical_json(unsigned_view(pack));
  PackSignedParts parts = strip_to_unsigned_view(pack);
  EXPECT_EQ(canonical_json(pack), view);
  EXPECT_EQ(parts.root, "ab");
  EXPECT_EQ(parts.signature, "cd");
  ASSERT_TRUE(parts.tsa.has_value());
  EXPECT_EQ(*parts.tsa, Json({{"present", false}}));

  // Missing members come back as null and as no tsa; a null tsa is still a tsa member.
  Json bare = parse_json(R"({"signatures":[{}]})").value();
  parts = strip_to_unsigned_view(bare);
  EXPECT_TRUE(parts.root.is_null());
  EXPECT_TRUE(parts.signature.is_null());
  EXPECT_FALSE(parts.tsa.has_value());
  Json null_tsa = parse_json(R"({"tsa":null})").value();
  parts = strip_to_unsigned_view(null_tsa);
  // The optional tells absence from null: no "tsa" gives an empty optional, a null one gives an
  // optional holding null.
  ASSERT_TRUE(parts.tsa.has_value());
  EXPECT_TRUE(parts.tsa->is_null());
}

// A sealed-looking pack: root and signature filled, a tsa member present.
Json filled_pack() {
  Json pack = build_unsigned_pack(sample_fields());
  // Computed while root and signature are still empty; the members filled in below leave it valid.
  pack["root"] = pack_root_hex(pack);
  // 128 hex digits, the length of a 64-byte Ed25519 signature.
  pack["signatures"][0]["signature"] = std::string(128, 'a');
  pack["tsa"] = {{"present", false}, {"error", "connection refused"}};
  return pack;
}

TEST(PackRoot, FillingRootAndSignatureKeepsTheRoot) {
  const Json unsigned_pack = build_unsigned_pack(sample_fields());
  const Json pack = filled_pack();
  EXPECT_EQ(pack_root_hex(pack), pack_root_hex(unsigned_pack));
  EXPECT_EQ(pack_root_hex(pack), pack["root"].get<std::string>());
  // Re-reading the pretty text gives the same root.
  auto reread = parse_json(pretty_json(pack));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(pack_root_hex(reread.value()), pack["root"].get<std::string>());
}

// One change to a sealed pack and whether the root must move with it.
struct Mutation {
  std::string why;
  std::function<void(Json&)> apply;
  bool changes_root;
};

TEST(PackRoot, CoversEverythingButTsa) {
  // Besides "tsa", the root itself and the first entry's signature are free to change. The other
  // members of that entry are covered, as is adding a second entry. Even a change of type counts:
  // 5 and "5" differ by the quotes in the canonical text.
  const Mutation mutations[] = {
      {"tsa changed",
       [](Json& p) {
         p["tsa"] = {{"present", true}, {"token_b64", "AAAA"}};
       },
       false},
      {"tsa removed", [](Json& p) { p.erase("tsa"); }, false},
      {"tsa null", [](Json& p) { p["tsa"] = nullptr; }, false},
      {"root changed", [](Json& p) { p["root"] = std::string(64, '0'); }, false},
      {"signature changed", [](Json& p) { p["signatures"][0]["signature"] = "00"; }, false},
      {"claims", [](Json& p) { p["claims"].push_back("x"); }, true},
      {"parent", [](Json& p) { p["parent"] = "P1"; }, true},
      {"content_id", [](Json& p) { p["content_id"] = "reports/2024/q2"; }, true},
      {"profile", [](Json& p) { p["profile"] = "Default"; }, true},
      {"sealed_at", [](Json& p) { p["sealed_at"] = "2024-03-05T07:08:10Z"; }, true},
      {"digest", [](Json& p) { p["content_hash"]["digest"] = std::string(64, '0'); }, true},
      {"version type", [](Json& p) { p["version"] = "5"; }, true},
      {"public key", [](Json& p) { p["signatures"][0]["public_key"] = std::string(64, '0'); },
       true},
      {"fingerprint", [](Json& p) { p["signatures"][0]["fingerprint"] = "0"; }, true},
      {"second signature entry", [](Json& p) { p["signatures"].push_back(Json::object()); }, true},
      {"unknown member added", [](Json& p) { p["note"] = ""; }, true},
      {"unknown member named like tsa", [](Json& p) { p["tsa2"] = nullptr; }, true},
      {"member removed", [](Json& p) { p.erase("claims"); }, true},
  };
  const Json original = filled_pack();
  const std::string root = pack_root_hex(original);
  for (const Mutation& mutation : mutations) {
    // A fresh copy for each row, so that changes do not add up and hide which one moved the root.
    Json pack = original;
    mutation.apply(pack);
    // Compares two booleans, so a row fails both when a covered change goes unnoticed and when a
    // free one moves the root.
    EXPECT_EQ(pack_root_hex(pack) != root, mutation.changes_root) << mutation.why;
  }
  // The filled pack already has a "tsa", so adding one can only be tested after taking it away.
  Json without_tsa = original;
  without_tsa.erase("tsa");
  Json added = without_tsa;
  added["tsa"] = {{"present", false}};
  EXPECT_EQ(pack_root_hex(added), pack_root_hex(without_tsa)) << "tsa added";
}

// Each slash becomes an underscore and the suffix follows, so "../up" gives ".._up_v5_pack.json",
// a single name with no directory part. Existing underscores stay, so "a/b" and "a_b" share one
// name and the content_id cannot be recovered from it.
TEST(PackFileName, OnlySlashesAreReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "a_b_c_v5_pack.json"},
      {"", "_v5_pack.json"},
      {"/", "__v5_pack.json"},
      {"reports/2024/q1", "reports_2024_q1_v5_pack.json"},
      {"with space", "with space_v5_pack.json"},
      {"back\\slash", "back\\slash_v5_pack.json"},
      {"..", ".._v5_pack.json"},
      {"../up", ".._up_v5_pack.json"},
      {".hidden", ".hidden_v5_pack.json"},
      {"r\xc3\xa9sum\xc3\xa9", "r\xc3\xa9sum\xc3\xa9_v5_pack.json"},
      {"already_under_score", "already_under_score_v5_pack.json"},
  };
  for (const auto& [content_id, name] : cases) {
    EXPECT_EQ(pack_file_name(content_id), name) << content_id;
  }
}

}  // namespace
}  // namespace qeb
