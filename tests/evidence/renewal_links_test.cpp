// The "renewals" reader and writer and the renewal digest (evidence/renewal_links.hpp), against the
// test vectors of docs/renewal.md and values built here.
#include "evidence/renewal_links.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

// A complete entry without the optional validation member. The refusal test changes one member of
// it at a time, so the entry must itself be accepted, or a refusal could not be pinned on the
// change.
Json renewal_entry() {
  return Json{{"provider", "archive"},
              {"request_b64", "MAMCAQU="},
              {"time", "2021-06-01T00:00:00Z"},
              {"token_b64", "MAMCAQc="},
              {"url", "https://archive.invalid/tsr"}};
}

// The vector block of docs/renewal.md, as the document holds it.
Json documented_vectors() {
  const std::string text = testing::read_file(QEB_TEST_SOURCE_DIR "/docs/renewal.md");
  // The marker takes in the opening fence and its line feed, so body lands on the first byte of
  // the JSON and the search for the closing fence, begun there, cannot find the opening one.
  const std::string marker = "<!-- renewal-vectors -->\n```json\n";
  const auto start = text.find(marker);
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that returns
  // void.
  EXPECT_NE(start, std::string::npos);
  const auto body = start + marker.size();
  const auto end = text.find("```", body);
  return Json::parse(text.substr(body, end - body));
}

TEST(RenewalDigest, DocumentedVectors) {
  const Json vectors = documented_vectors();
  // The count is pinned, so a vector added to or dropped from the document must be matched here;
  // it also keeps the loop from passing over an empty list.
  ASSERT_EQ(vectors.size(), 4u);
  for (const Json& vector : vectors) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const Bytes token = hex_decode(vector["token_der_hex"].get<std::string>()).value();
    // Null stands for a vector without the member. Otherwise the pointer refers into vectors,
    // which must outlive its use.
    const Json* validation = vector.contains("validation") ? &vector["validation"] : nullptr;
    if (validation != nullptr) {
      // Checked apart from the digest, so that a failure shows whether the canonical text or the
      // hashing differs.
      EXPECT_EQ(canonical_json(*validation), vector["canonical"].get<std::string>());
    }
    EXPECT_EQ(hex_encode(renewal_digest(token, validation)), vector["digest"].get<std::string>());
  }
}

TEST(RenewalDigest, CoversEveryByteOfTokenAndMaterial) {
  const Bytes token = hex_decode("3006020105020107").value();
  const Json material = Json{{"crls", Json::array({"MAMCAQU="})}};
  const std::string base = hex_encode(renewal_digest(token, &material));
  Bytes other_token = token;
  // Flips the lowest bit of the last byte, 0x07 to 0x06; the length stays the same, so only the
  // content can change the digest.
  other_token.back() ^= 1U;
  EXPECT_NE(hex_encode(renewal_digest(other_token, &material)), base);
  const Json other_material = Json{{"crls", Json::array({"MAMCAQY="})}};
  EXPECT_NE(hex_encode(renewal_digest(token, &other_material)), base);
  // A token without material must not share a digest with the same token with material.
  EXPECT_NE(hex_encode(renewal_digest(token, nullptr)), base);
  // The stored layout does not matter, only the value: members in another order, the same digest.
  const Json reordered = Json::parse(R"({"crls":["MAMCAQU="]})");
  EXPECT_EQ(hex_encode(renewal_digest(token, &reordered)), base);
}

TEST(RenewalLinks, ReadsWhatItWrites) {
  RenewalLink link;
  link.token_b64 = "MAMCAQc=";
  link.request_b64 = "MAMCAQU=";
  link.time = "2021-06-01T00:00:00Z";
  link.url = "";
  link.provider = "";
  // Written before validation is set below, so this copy serves as the entry without that member.
  const Json bare = renewal_link_json(link);
  // Pins the canonical form: members sorted by name, no white space, an empty url or provider
  // written as "", and an unset validation left out.
  EXPECT_EQ(canonical_json(bare),
            R"({"provider":"","request_b64":"MAMCAQU=","time":"2021-06-01T00:00:00Z",)"
            R"("token_b64":"MAMCAQc=","url":""})");
  // Three empty lists make a validation that is present but holds nothing; it has to come back as
  // present, not as absent.
  link.validation =
      Json{{"certificates", Json::array()}, {"crls", Json::array()}, {"ocsp", Json::array()}};
  const Json array = Json::array({bare, renewal_link_json(link)});
  const auto read = read_renewals(array);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_FALSE((*read)[0].validation);
  EXPECT_EQ((*read)[1], link);
  const Json member = renewal_link_as_tsa_member(link);
  EXPECT_EQ(member["present"], true);
  EXPECT_EQ(member["validation"], *link.validation);
}

TEST(RenewalLinks, RefusalsNameTheMember) {
  // Folds both outcomes into one string, so a row can expect either "accepted" or the exact error
  // text.
  const auto refused = [](const Json& value) {
    const auto read = read_renewals(value);
    return read ? std::string("accepted") : read.error();
  };
  Json entry = renewal_entry();
  EXPECT_EQ(refused(Json(nullptr)), "renewals: not an array");
  EXPECT_EQ(refused(Json::array()), "renewals: empty");
  EXPECT_EQ(refused(Json::array({entry})), "accepted");
  // Tests both sides of the limit: kMaxRenewals entries pass and one more is refused. The entries
  // are identical, so duplicates are no ground for refusal. The expected text spells out 64 and
  // must change along with the constant.
  Json many = Json::array();
  for (std::size_t i = 0; i < kMaxRenewals; ++i) many.push_back(entry);
  EXPECT_EQ(refused(many), "accepted");
  many.push_back(entry);
  EXPECT_EQ(refused(many), "renewals: more than 64 entries");
  // The first five rows replace a member that the entry has; the validation and Token_b64 rows add
  // one. In the last row token_b64 is still there, so the refusal concerns the unknown name and
  // not a missing member.
  const struct {
    const char* member;
    Json value;
    std::string refusal;
  } cases[] = {
      {"token_b64", Json(""), "renewals[0].token_b64: empty"},
      {"request_b64", Json(""), "renewals[0].request_b64: empty"},
      {"time", Json(7), "renewals[0].time: missing or not a string"},
      {"url", Json(nullptr), "renewals[0].url: missing or not a string"},
      {"provider", Json::array(), "renewals[0].provider: missing or not a string"},
      {"validation", Json("x"), "renewals[0].validation: not an object"},
      {"validation", Json{{"ocsp", Json::array({"@@"})}},
       "renewals[0].validation.ocsp[0]: not base64"},
      {"Token_b64", Json("MAMCAQc="), "renewals[0]: unknown member \"Token_b64\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.member);
    // A fresh copy for each row, so that one row's fault does not carry over into the next.
    Json changed = entry;
    changed[row.member] = row.value;
    EXPECT_EQ(refused(Json::array({changed})), row.refusal);
  }
  // The faulty entry comes second, after a valid one, to show that the index in the message is the
  // entry's own position, counted from 0.
  Json missing = entry;
  missing.erase("token_b64");
  EXPECT_EQ(refused(Json::array({entry, missing})),
            "renewals[1].token_b64: missing or not a string");
  EXPECT_EQ(refused(Json::array({entry, 5})), "renewals[1]: not an object");
}

// The SHA-512 vector block of docs/renewal.md (re-hashed links and the links after them).
Json documented_rehash_vectors() {
  const std::string text = testing::read_file(QEB_TEST_SOURCE_DIR "/docs/renewal.md");
  const std::string marker = "<!-- rehash-vectors -->\n```json\n";
  const auto start = text.find(marker);
  EXPECT_NE(start, std::string::npos);
  const auto body = start + marker.size();
  const auto end = text.find("```", body);
  return Json::parse(text.substr(body, end - body));
}

TEST(RenewalImprint, DocumentedRehashVectors) {
  const Json vectors = documented_rehash_vectors();
  // Only emptiness is ruled out here, so the document can gain vectors without a change to this
  // test.
  ASSERT_FALSE(vectors.empty());
  for (const Json& vector : vectors) {
    SCOPED_TRACE(vector["name"].get<std::string>());
    const Bytes token = hex_decode(vector["token_der_hex"].get<std::string>()).value();
    const Json* validation = vector.contains("validation") ? &vector["validation"] : nullptr;
    if (validation != nullptr) {
      EXPECT_EQ(canonical_json(*validation), vector["canonical"].get<std::string>());
    }
    // The two SHA-512 members are read only when the flag is true; for the other vectors both
    // digests are passed as empty bytes.
    const bool rehash = vector["rehash"].get<bool>();
    const Bytes content =
        rehash ? hex_decode(vector["content_sha512"].get<std::string>()).value() : Bytes{};
    const Bytes view =
        rehash ? hex_decode(vector["view_sha512"].get<std::string>()).value() : Bytes{};
    const MessageImprint imprint =
        renewal_imprint(token, validation, ImprintAlgorithm::kSha512, {content, view});
    EXPECT_EQ(imprint.algorithm, ImprintAlgorithm::kSha512);
    EXPECT_EQ(hex_encode(imprint.digest), vector["digest"].get<std::string>());
  }
}

TEST(RenewalImprint, Sha256IsTheRenewalDigest) {
  const Bytes token = hex_decode("3006020105020107").value();
  // Called without the content and view digests; for SHA-256 the result must equal renewal_digest
  // over the same token and material.
  const MessageImprint imprint = renewal_imprint(token, nullptr, ImprintAlgorithm::kSha256);
  EXPECT_EQ(imprint.algorithm, ImprintAlgorithm::kSha256);
  EXPECT_EQ(hex_encode(imprint.digest), hex_encode(renewal_digest(token, nullptr)));
  // The content digest and the view digest are covered: another one, another imprint.
  const Bytes content(64, 0x11);
  // Both values are 64 bytes, the length of a SHA-512 digest, and differ from each other so that
  // the swap below is a real change.
  const Bytes view(64, 0x22);
  Bytes other = content;
  other.back() ^= 1U;
  Bytes other_view = view;
  other_view.front() ^= 1U;
  const MessageImprint base =
      renewal_imprint(token, nullptr, ImprintAlgorithm::kSha512, {content, view});
  EXPECT_NE(base, renewal_imprint(token, nullptr, ImprintAlgorithm::kSha512, {other, view}));
  EXPECT_NE(base,
            renewal_imprint(token, nullptr, ImprintAlgorithm::kSha512, {content, other_view}));
  // The same two digests in swapped order: each one's place counts, not just the pair of values.
  EXPECT_NE(base, renewal_imprint(token, nullptr, ImprintAlgorithm::kSha512, {view, content}));
  EXPECT_NE(base, renewal_imprint(token, nullptr, ImprintAlgorithm::kSha512));
}

TEST(RenewalLinks, ReadsWhatItWritesWithRehash) {
  RenewalLink link;
  link.token_b64 = "MAMCAQc=";
  link.request_b64 = "MAMCAQU=";
  link.time = "2021-06-01T00:00:00Z";
  // 128 hex digits, the text form of a 64-byte SHA-512 digest. The url and provider are left unset
  // and are expected as "" in the written text.
  link.rehash_content_sha512 = std::string(128, 'a');
  // The link holds only the digest; the writer wraps it in a rehash object and adds the algorithm
  // name itself.
  const Json written = renewal_link_json(link);
  EXPECT_EQ(canonical_json(written),
            R"({"provider":"","rehash":{"algorithm":"sha512","content_sha512":")" +
                std::string(128, 'a') +
                R"("},"request_b64":"MAMCAQU=","time":"2021-06-01T00:00:00Z",)"
                R"("token_b64":"MAMCAQc=","url":""})");
  const auto read = read_renewals(Json::array({written}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)[0], link);
}

}  // namespace
}  // namespace qeb
