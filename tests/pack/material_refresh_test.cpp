/*
 * Exercises replacing the validation material inside a finished pack. One test compares the
 * returned text with a hand-built document and shows that layout and root stay as they were; the
 * other feeds in material or packs that must give an error instead of text. Both start from an
 * in-memory pack, so no files are involved.
 */
#include "pack/material_refresh.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pack/pack_document.hpp"

namespace qeb {
namespace {

// A signed-looking pack: its root is the root of its contents; the "tsa" member carries a member
// that must survive.
Json sample_pack() {
  PackFields fields;
  fields.content_digest_hex = std::string(64, 'a');
  fields.content_id = "c";
  fields.profile = "p";
  fields.sealed_at = "2025-06-01T00:00:00Z";
  fields.public_key_hex = std::string(64, 'b');
  fields.fingerprint = std::string(16, 'c');
  Json pack = build_unsigned_pack(fields);
  // The root is taken before "tsa" is added; line order does not matter for the hash, because
  // "tsa" is left out of it.
  pack["root"] = pack_root_hex(pack);
  pack["tsa"] = {{"present", true}, {"token_b64", "AAAA"}, {"validation", {{"crls", "old"}}}};
  return pack;
}

TEST(PackTextWithMaterial, ReplacesOnlyTheValidationMember) {
  const Json pack = sample_pack();
  ValidationMaterial material;
  material.gathered_at = "2026-01-02T03:04:05Z";
  const auto text = pack_text_with_material(pack, material);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, pretty_json(*parse_json(*text)));  // the layout sealing writes
  // The old "crls" string gives way to an empty array, while "present" and "token_b64" stay.
  Json expected = pack;
  expected["tsa"]["validation"] = {{"certificates", Json::array()},
                                   {"crls", Json::array()},
                                   {"gathered_at", "2026-01-02T03:04:05Z"},
                                   {"ocsp", Json::array()}};
  EXPECT_EQ(*parse_json(*text), expected);
  EXPECT_EQ(pack_root_hex(*parse_json(*text)), pack["root"]);
}

// Nothing is written that a verifier would refuse to read back, nor anything without a "tsa"
// object to hold it.
TEST(PackTextWithMaterial, RefusesWhatWouldNotReadBack) {
  ValidationMaterial not_der;
  // A SEQUENCE holding the INTEGER 1: its lengths add up, yet it is refused as a CRL entry.
  not_der.crls = {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}};
  ValidationMaterial too_many;
  // The bound is inclusive, giving one entry over the limit: 17 where 16 are allowed.
  for (std::uint8_t i = 0; i <= kMaxValidationEntries; ++i) too_many.ocsp.push_back(Bytes{i});
  const struct {
    const char* name;
    Json pack;
    ValidationMaterial material;
    std::string error;
  } cases[] = {
      {"NotDer", sample_pack(), not_der, "the material would not read back: validation.crls[0]: "},
      {"TooMany", sample_pack(), too_many,
       "the material would not read back: validation.ocsp: more than 16 entries"},
      {"NoTsa", Json{{"root", "00"}}, {}, "the pack has no root or no \"tsa\" object"},
      {"TsaNotAnObject",
       Json{{"root", "00"}, {"tsa", 1}},
       {},
       "the pack has no root or no \"tsa\" object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = pack_text_with_material(c.pack, c.material);
    ASSERT_FALSE(text);
    // Only the start is compared, since the NotDer message goes on with a detail after its last
    // colon.
    EXPECT_TRUE(text.error().starts_with(c.error)) << text.error();
  }
}

}  // namespace
}  // namespace qeb
