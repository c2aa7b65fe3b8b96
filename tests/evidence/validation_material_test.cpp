// Reading and writing the "validation" member: what is kept, what is refused with which words,
// and that what is written reads back the same.
#include "evidence/validation_material.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "evidence/evidence_pki.hpp"
#include "support/process.hpp"

namespace qeb {
namespace {

using testing::evidence_file;
using testing::evidence_pki;

// Base64 of the file's raw bytes, so a refusal that a row expects comes from the reader's own
// checks and not from a badly encoded input.
std::string b64_of(const std::string& name) { return base64_encode(evidence_file(name)); }

// Fills each member, with two entries in two of the lists, so the round trip below also shows that
// entry order survives. The root's CRL must stay second: the comparison with openssl reads
// crls[1].
ValidationMaterial full_material() {
  ValidationMaterial material;
  material.certificates = {evidence_file("tsa-good.der"), evidence_file("tsa-ca.der")};
  material.crls = {evidence_file("crl/tsa-ca-current.der"), evidence_file("crl/root-current.der")};
  material.ocsp = {evidence_file("ocsp/good.der")};
  // Without a value here the writer would leave the member out, and the round trip would not cover
  // it.
  material.gathered_at = "2023-01-02T03:04:05Z";
  return material;
}

TEST(ValidationMaterialReading, WrittenMaterialReadsBackTheSame) {
  const ValidationMaterial material = full_material();
  const Json written = validation_material_json(material);
  // The text a pack holds, read back through the program's own JSON reader.
  const auto reparsed = parse_json(pretty_json(written));
  ASSERT_TRUE(reparsed.ok()) << reparsed.error();
  const auto read = read_validation_material(*reparsed);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, material);
  // The base64 of each entry is the one the openssl program gives for the same file.
  const testing::ProcessResult encoded = testing::run_process(
      {"openssl", "base64", "-A", "-in", (evidence_pki() / "crl/root-current.der").string()});
  // With -A openssl puts the whole encoding on one line without line breaks, so the two strings
  // can be compared untrimmed.
  EXPECT_EQ(written["crls"][1].get<std::string>(), encoded.standard_output);
  // The prefix is 17 characters long: the brace, 14 for the quoted name, the colon and the
  // bracket.
  EXPECT_EQ(canonical_json(written).substr(0, 17), "{\"certificates\":[");
}

// Absent lists and an empty list read to the same value as a default-constructed material, and an
// unknown member leaves no trace in it.
TEST(ValidationMaterialReading, EveryMemberIsOptionalAndOthersAreIgnored) {
  for (const char* text : {"{}", R"({"future": [1, 2], "certificates": []})"}) {
    SCOPED_TRACE(text);
    const auto read = read_validation_material(*parse_json(text));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, ValidationMaterial{});
  }
  // Writing is less lenient than reading: the three lists appear even when empty, while an unset
  // gathered_at is left out.
  const Json empty = validation_material_json(ValidationMaterial{});
  EXPECT_EQ(canonical_json(empty), R"({"certificates":[],"crls":[],"ocsp":[]})");
}

// An object with this one member, so nothing else in it can cause the refusal.
Json with_member(const std::string& name, Json value) {
  Json object = Json::object();
  object[name] = std::move(value);
  return object;
}

TEST(ValidationMaterialReading, RefusalsNameTheMemberAndIndex) {
  const std::string certificate = b64_of("tsa-good.der");
  const std::string crl = b64_of("crl/tsa-ca-current.der");
  const std::string response = b64_of("ocsp/good.der");
  // A complete certificate followed by one stray byte. A parser that stops at the end of the outer
  // SEQUENCE would miss it.
  Bytes trailing = evidence_file("tsa-good.der");
  trailing.push_back(0x00);
  // Here the outer length promises one byte more than there is.
  Bytes truncated = evidence_file("tsa-good.der");
  truncated.pop_back();
  // The outer SEQUENCE's length in a longer form than DER allows (0x82 LL LL -> 0x83 00 LL LL).
  Bytes long_length = evidence_file("tsa-good.der");
  // The edit below only works on a length held in two octets, which 0x82 announces. With another
  // form it would damage the certificate in a different way and the row would prove something
  // else.
  ASSERT_EQ(long_length[1], 0x82);
  long_length[1] = 0x83;
  long_length.insert(long_length.begin() + 2, 0x00);
  // The entries are identical, yet the row expects the complaint about their number, so the count
  // has to be checked before repeats.
  const Json seventeen = Json(std::vector<std::string>(17, certificate));
  // With the limit of 1048576 this is (349526 + 1) * 4 = 1398108 characters, which decode to
  // 1048581 bytes, five over. The text is well-formed base64, so only its size can be refused.
  const std::string oversized(((kMaxValidationEntryBytes + 2) / 3 + 1) * 4, 'A');

  struct Row {
    Json value;
    std::string error;
  };
  // Most rows break one rule and keep the rest. The line break sits between two four-character
  // groups, the repeated CRL has another entry between its copies, and 2023-02-30 has the right
  // shape but is no calendar day.
  const std::vector<Row> rows = {
      {Json::array(), "validation: not an object"},
      {Json("text"), "validation: not an object"},
      {with_member("crls", Json::object()), "validation.crls: not an array"},
      {with_member("certificates", seventeen), "validation.certificates: more than 16 entries"},
      {with_member("crls", Json::array({crl, 5})), "validation.crls[1]: not a string"},
      {with_member("ocsp", Json::array({"abc"})), "validation.ocsp[0]: not base64"},
      {with_member("ocsp", Json::array({response.substr(0, 8) + "\n" + response.substr(8)})),
       "validation.ocsp[0]: not base64"},
      {with_member("crls", Json::array({certificate})), "validation.crls[0]: not a DER CRL"},
      {with_member("certificates", Json::array({crl})),
       "validation.certificates[0]: not a DER certificate"},
      {with_member("ocsp", Json::array({certificate})),
       "validation.ocsp[0]: not a DER OCSP response"},
      {with_member("certificates", Json::array({base64_encode(trailing)})),
       "validation.certificates[0]: not a DER certificate"},
      {with_member("certificates", Json::array({base64_encode(truncated)})),
       "validation.certificates[0]: not a DER certificate"},
      {with_member("certificates", Json::array({base64_encode(long_length)})),
       "validation.certificates[0]: not a DER certificate"},
      {with_member("certificates", Json::array({""})),
       "validation.certificates[0]: not a DER certificate"},
      {with_member("crls", Json::array({crl, b64_of("crl/root-current.der"), crl})),
       "validation.crls[2]: repeats entry 0"},
      {with_member("certificates", Json::array({oversized})),
       "validation.certificates[0]: larger than 1048576 bytes"},
      {with_member("gathered_at", Json("2023-02-30T00:00:00Z")),
       "validation.gathered_at: not a time of the form YYYY-MM-DDThh:mm:ssZ"},
      {with_member("gathered_at", Json("2023-01-01 00:00:00Z")),
       "validation.gathered_at: not a time of the form YYYY-MM-DDThh:mm:ssZ"},
      {with_member("gathered_at", Json("2023-01-01T00:00:00.5Z")),
       "validation.gathered_at: not a time of the form YYYY-MM-DDThh:mm:ssZ"},
      {with_member("gathered_at", Json(1672531200)),
       "validation.gathered_at: not a time of the form YYYY-MM-DDThh:mm:ssZ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const auto read = read_validation_material(row.value);
    // Stops the test at the first row that is accepted, since there is no error to read in that
    // case.
    ASSERT_FALSE(read.ok());
    // Compares the whole message, so a change of wording, member name or index in the reader has
    // to be made here too.
    EXPECT_EQ(read.error(), row.error);
  }
}

}  // namespace
}  // namespace qeb
