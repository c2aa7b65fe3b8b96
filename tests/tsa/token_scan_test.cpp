/*
 * Checks two byte scans, find_generalized_time and find_message_imprint_hash, that look for
 * patterns in a token without parsing its structure. Tables of handmade elements set the limits
 * first: which lengths, headers and characters count, and which candidate wins when there are
 * several. The scans then run over five real tokens, and the times are also compared with
 * openssl's own text of the whole replies. The last test cuts a real token short to show that the
 * time returned depends on what comes last in the bytes, not on the field it belongs to.
 */
#include "tsa/token_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "tsa/der.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;
using testing::text_bytes;

// Tag 18 is GeneralizedTime and tag 17, below, UTCTime. der_wrap supplies the length, so the
// content can be malformed while the header stays right.
Bytes generalized(std::string_view content) { return der_wrap(0x18, as_bytes(content)); }
Bytes utc(std::string_view content) { return der_wrap(0x17, as_bytes(content)); }

struct TimeCase {
  const char* name;
  Bytes input;
  std::optional<std::string> expected;
};

// A GeneralizedTime must end in a capital Z, and a fraction before it is dropped:
// 20250314093015.1234Z has 20 bytes and is read, one more digit makes 21 and is not. A letter in
// the date refuses the candidate, but the time characters are copied unchecked, so ab3015 comes
// out as ab:30:15.
TEST(FindGeneralizedTime, ReadsWellFormedCandidatesAndSkipsTheRest) {
  // Holds no byte 17 or 18, so it adds no candidate of its own.
  const Bytes filler = hex_bytes("30 03 02 01 00");
  // A two-digit year below 50 belongs to 20xx and from 50 on to 19xx: 49 gives 2049, 50 gives
  // 1950. Long-form lengths are read even where the short form would do, as in 82 00 0D for 13,
  // but the indefinite form 80 is no match.
  const TimeCase cases[] = {
      {"GeneralizedTime", generalized("20250314093015Z"), "2025-03-14T09:30:15Z"},
      {"GeneralizedTime with fraction", generalized("20250314093015.123Z"), "2025-03-14T09:30:15Z"},
      {"GeneralizedTime of 20 bytes", generalized("20250314093015.1234Z"), "2025-03-14T09:30:15Z"},
      {"GeneralizedTime of 21 bytes", generalized("20250314093015.12345Z"), std::nullopt},
      {"GeneralizedTime without seconds (13 bytes)", generalized("202503140930Z"), std::nullopt},
      {"GeneralizedTime with offset, no Z", generalized("20250314093015+0100"), std::nullopt},
      {"GeneralizedTime without Z", generalized("20250314093015"), std::nullopt},
      {"GeneralizedTime lower-case z", generalized("20250314093015z"), std::nullopt},
      {"GeneralizedTime letter in the date", generalized("2025O314093015Z"), std::nullopt},
      {"GeneralizedTime letter in the day", generalized("2025031A093015Z"), std::nullopt},
      {"GeneralizedTime letters in the time copied", generalized("20250314ab3015Z"),
       "2025-03-14Tab:30:15Z"},
      {"GeneralizedTime letters in the seconds copied", generalized("202503140930xyZ"),
       "2025-03-14T09:30:xyZ"},
      {"UTCTime", utc("250314093015Z"), "2025-03-14T09:30:15Z"},
      {"UTCTime 1999", utc("991231235959Z"), "1999-12-31T23:59:59Z"},
      {"UTCTime 49 is 2049", utc("490101000000Z"), "2049-01-01T00:00:00Z"},
      {"UTCTime 50 is 1950", utc("500101000000Z"), "1950-01-01T00:00:00Z"},
      {"UTCTime 00 is 2000", utc("000229120000Z"), "2000-02-29T12:00:00Z"},
      {"UTCTime without seconds (11 bytes)", utc("2503140930Z"), std::nullopt},
      {"UTCTime without Z", utc("2503140930150"), std::nullopt},
      {"UTCTime letter in the date", utc("25031A093015Z"), std::nullopt},
      {"UTCTime letters in the time copied", utc("250314hhmmssZ"), "2025-03-14Thh:mm:ssZ"},
      {"header 81 0F", concat({hex_bytes("18 81 0F"), text_bytes("20250314093015Z")}),
       "2025-03-14T09:30:15Z"},
      {"header 82 00 0D", concat({hex_bytes("17 82 00 0D"), text_bytes("250314093015Z")}),
       "2025-03-14T09:30:15Z"},
      {"indefinite length", concat({hex_bytes("18 80"), text_bytes("20250314093015Z")}),
       std::nullopt},
      {"content runs past the end", concat({hex_bytes("18 0F"), text_bytes("20250314093015")}),
       std::nullopt},
      {"wrong tag", der_wrap(0x19, as_bytes("20250314093015Z")), std::nullopt},
      {"inside other bytes", concat({filler, generalized("20250314093015Z"), filler}),
       "2025-03-14T09:30:15Z"},
      {"invalid UTF-8 in the content",
       concat({hex_bytes("18 0F"), text_bytes("2025031409301"), hex_bytes("FF"), text_bytes("Z")}),
       std::nullopt},
      {"empty input", {}, std::nullopt},
      {"two bytes", hex_bytes("18 0F"), std::nullopt},
      {"three bytes", hex_bytes("18 0F 32"), std::nullopt},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_generalized_time(c.input), c.expected);
  }
}

// Last means furthest on in the bytes, not latest in time: the UTCTime of 2025 followed by the
// GeneralizedTime of 2024 gives 2024. A later candidate that fails the checks does not clear a
// good one found before it.
TEST(FindGeneralizedTime, TheLastWellFormedCandidateWins) {
  const Bytes first = generalized("20240101000000Z");
  const Bytes second = utc("250314093015Z");
  // 13 bytes are right for a UTCTime, so here it is the ending that is refused; short_candidate
  // ends in Z and is refused for its length.
  const Bytes malformed = utc("2503140930150");  // no Z
  const Bytes short_candidate = generalized("202503140930Z");
  const TimeCase cases[] = {
      {"GeneralizedTime then UTCTime", concat({first, second}), "2025-03-14T09:30:15Z"},
      {"UTCTime then GeneralizedTime", concat({second, first}), "2024-01-01T00:00:00Z"},
      {"later malformed candidate keeps the earlier", concat({first, malformed}),
       "2024-01-01T00:00:00Z"},
      {"later too-short candidate keeps the earlier", concat({second, short_candidate}),
       "2025-03-14T09:30:15Z"},
      {"malformed between two good ones", concat({first, malformed, second}),
       "2025-03-14T09:30:15Z"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_generalized_time(c.input), c.expected);
  }
}

// The fields are copied byte for byte; a cut that falls inside a multi-byte character would make
// text that is not UTF-8, so such a candidate is no match and an earlier one stays.
TEST(FindGeneralizedTime, MultiByteCharactersInTheTimeFields) {
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string em_dash = "\xE2\x80\x94";    // 3 bytes
  const std::string emoji = "\xF0\x9F\x95\x90";  // 4 bytes
  const Bytes earlier = utc("240101000000Z");
  // After the eight date bytes, the cuts in a GeneralizedTime fall at bytes 10, 12 and 14. A
  // two-byte character at bytes 8 and 9 fills the hour and passes; one byte later the cut at 10
  // splits it. A UTCTime has its cuts two bytes earlier, so a character at bytes 11 and 12 is
  // split where the seconds end.
  const TimeCase cases[] = {
      {"two-byte character filling the hour", generalized("20250314" + e_acute + "3015Z"),
       "2025-03-14T" + e_acute + ":30:15Z"},
      {"two-byte character across hour and minute", generalized("202503140" + e_acute + "015Z"),
       std::nullopt},
      {"three-byte character across minute and second", generalized("2025031409" + em_dash + "5Z"),
       std::nullopt},
      {"four-byte character across minute and second", generalized("2025031409" + emoji + "Z"),
       std::nullopt},
      {"UTCTime: cut inside the seconds", utc("2503140930" + std::string("1") + e_acute + "Z"),
       std::nullopt},
      {"cut candidate after a good one keeps the good one",
       concat({earlier, generalized("202503140" + e_acute + "015Z")}), "2024-01-01T00:00:00Z"},
      {"multi-byte character after the seconds is left out",
       generalized("20250314093015" + em_dash + "Z"), "2025-03-14T09:30:15Z"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_generalized_time(c.input), c.expected);
  }
}

// Every byte position is tried, so a time element inside another element's content is found,
// and an element header is not skipped over once read.
TEST(FindGeneralizedTime, FindsTimesNestedInOtherElements) {
  // The time takes 17 bytes, the SEQUENCE around it 19 and the OCTET STRING 21, so it starts at
  // offset 4. A scan that jumped over an element's content would pass from offset 0 straight to
  // the end.
  const Bytes inner = generalized("20250314093015Z");
  const Bytes nested = der_wrap(0x04, der_wrap(0x30, inner));
  EXPECT_EQ(find_generalized_time(nested), "2025-03-14T09:30:15Z");
}

struct ImprintCase {
  const char* name;
  Bytes input;
  std::optional<Bytes> expected;
};

// An offset is tried only when 47 bytes remain from there: 11 of identifier, 2 of NULL, 2 of OCTET
// STRING header and 32 of digest. The form without NULL needs just 45 but is held to the same
// window, so it is found with two bytes after it and missed with one.
TEST(FindMessageImprintHash, FindsTheSha256ImprintPattern) {
  const Bytes oid = hex_bytes("06 09 60 86 48 01 65 03 04 02 01");
  const Bytes null = hex_bytes("05 00");
  // Filled with A0 to BF and 10 to 2F, so no byte repeats: a digest taken at a shifted offset
  // would not compare equal, and the two cannot be confused.
  Bytes digest_a(32), digest_b(32);
  for (std::size_t i = 0; i < 32; ++i) {
    digest_a[i] = static_cast<std::uint8_t>(0xA0 + i);
    digest_b[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  const Bytes octets_a = concat({hex_bytes("04 20"), digest_a});
  const Bytes octets_b = concat({hex_bytes("04 20"), digest_b});
  const Bytes with_null = concat({oid, null, octets_a});  // 47 bytes
  const Bytes without_null = concat({oid, octets_a});     // 45 bytes
  const Bytes two = hex_bytes("00 00");
  const Bytes sha512_oid = hex_bytes("06 09 60 86 48 01 65 03 04 02 03");
  // Rows with a gap or a wrong OCTET STRING length reach at least 47 bytes, so the pattern refuses
  // them and not the window; the 31-byte row comes to 50. Where identifier and NULL are followed
  // by something other than 04 20, the scan goes on and can still match a later imprint.
  const ImprintCase cases[] = {
      {"with NULL, exactly the window", with_null, digest_a},
      {"without NULL, 45 bytes", without_null, std::nullopt},
      {"without NULL, padded to the window", concat({without_null, two}), digest_a},
      {"without NULL, starting within the last 46 bytes", concat({two, without_null}),
       std::nullopt},
      {"without NULL, one byte too late", concat({hex_bytes("00"), without_null, hex_bytes("00")}),
       std::nullopt},
      {"with NULL, inside a MessageImprint",
       der_wrap(0x30, concat({der_wrap(0x30, concat({oid, null})), octets_a})), digest_a},
      {"with NULL, after a prefix", concat({two, two, with_null}), digest_a},
      {"with NULL, truncated digest", concat({oid, null, hex_bytes("04 20"), Bytes(31, 0xEE)}),
       std::nullopt},
      {"OCTET STRING of 31 bytes",
       concat({oid, null, hex_bytes("04 1F"), Bytes(31, 0xEE), two, two}), std::nullopt},
      {"OCTET STRING of 33 bytes", concat({oid, null, hex_bytes("04 21"), Bytes(33, 0xEE), two}),
       std::nullopt},
      {"gap after the identifier", concat({oid, hex_bytes("00"), octets_a, two}), std::nullopt},
      {"gap after NULL", concat({oid, null, hex_bytes("00"), octets_a}), std::nullopt},
      {"NULL with content", concat({oid, hex_bytes("05 01 00"), octets_a}), std::nullopt},
      {"SHA-512 identifier", concat({sha512_oid, null, octets_a}), std::nullopt},
      {"two imprints give the first", concat({with_null, oid, null, octets_b}), digest_a},
      {"digest algorithm set before the imprint",
       concat({oid, null, hex_bytes("30 82 01 00"), with_null}), digest_a},
      {"46 bytes", Bytes(46, 0x04), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const ImprintCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_message_imprint_hash(c.input);
    // Stops here when only one side has a value, because the comparison below dereferences the
    // expected one.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(Bytes(found->begin(), found->end()), *c.expected);
    }
  }
}

// Real tokens from freetsa.org. Each carries the TSTInfo genTime (GeneralizedTime) first and,
// when it has certificates, their UTCTime validity dates after it; the signing-time attribute in
// the signer information comes last and holds the same second as genTime, so the last candidate
// is the genTime text. Expected values: genTime as `openssl ts -reply -text` prints it.
struct RealToken {
  const char* file;
  const char* gen_time;
  const char* sha256_imprint_hex;  // nullptr: the token stamps a SHA-512 digest
};

constexpr RealToken kRealTokens[] = {
    {"freetsa_1.token.der", "2024-11-01T08:55:48Z", nullptr},
    {"freetsa_2.token.der", "2022-11-22T17:30:54Z", nullptr},
    {"freetsa_3.token.der", "2022-11-21T16:57:19Z", nullptr},
    {"freetsa_4.token.der", "2024-09-24T12:57:35Z", nullptr},
    {"freetsa_5.token.der", "2025-05-02T13:21:07Z",
     "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481"},
};

TEST(RealFreetsaTokens, TimeAndImprintAsOpensslReadsThem) {
  for (const RealToken& token : kRealTokens) {
    SCOPED_TRACE(token.file);
    const Bytes der = testing::file_bytes(testing::vector_dir() / "freetsa" / token.file);
    EXPECT_EQ(find_generalized_time(der), token.gen_time);
    const auto imprint = find_message_imprint_hash(der);
    if (token.sha256_imprint_hex == nullptr) {
      EXPECT_EQ(imprint, std::nullopt);
    } else {
      ASSERT_TRUE(imprint);
      EXPECT_EQ(hex_encode(*imprint), token.sha256_imprint_hex);
    }
  }
}

// Cross-check of the table above against openssl's own reading of the whole responses.
TEST(RealFreetsaTokens, GenTimeMatchesOpensslReplyText) {
  const std::map<std::string, std::string> months = {
      {"Jan", "01"}, {"Feb", "02"}, {"Mar", "03"}, {"Apr", "04"}, {"May", "05"}, {"Jun", "06"},
      {"Jul", "07"}, {"Aug", "08"}, {"Sep", "09"}, {"Oct", "10"}, {"Nov", "11"}, {"Dec", "12"}};
  // openssl pads a one-digit day with a second space, hence the plus sign after the month. For
  // freetsa_1 the parts Nov, 1, 08:55:48 and 2024 are put together again as 2024-11-01T08:55:48Z.
  const std::regex time_line(R"(Time stamp: (\w{3}) +(\d+) (\d\d:\d\d:\d\d) (\d{4}) GMT)");
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const auto dir = testing::vector_dir() / "freetsa";
    const std::string base = "freetsa_" + std::to_string(n);
    const auto text =
        testing::run_openssl({"ts", "-reply", "-in", (dir / (base + ".tsr")).string(), "-text"});
    ASSERT_EQ(text.exit_status, 0) << text.standard_error;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text.standard_output, match, time_line));
    std::string day = match[2];
    if (day.size() == 1) day = "0" + day;
    const std::string expected = std::string(match[4]) + "-" + months.at(match[1]) + "-" + day +
                                 "T" + std::string(match[3]) + "Z";
    EXPECT_EQ(find_generalized_time(testing::file_bytes(dir / (base + ".token.der"))), expected);
  }
}

// Cut a certificate-carrying token just before its signing-time attribute: the last candidate is
// then a certificate's notAfter date, not genTime. This is the documented behaviour of the scan.
TEST(RealFreetsaTokens, WithoutTheSigningTimeTheLastCertificateDateIsReturned) {
  const Bytes der = testing::file_bytes(testing::vector_dir() / "freetsa" / "freetsa_1.token.der");
  // The same second as the genTime of freetsa_1, as a whole UTCTime element, so the cut falls
  // right before its tag byte.
  const Bytes signing_time = utc("241101085548Z");
  const auto at = std::search(der.begin(), der.end(), signing_time.begin(), signing_time.end());
  // If the attribute were not found, head would be the whole token and the signing time would
  // still be its last candidate.
  ASSERT_NE(at, der.end());
  const Bytes head(der.begin(), at);
  // genTime is still in head, but the certificates' dates come after it and the last one wins. Its
  // two-digit year 41 is below 50 and so reads as 2041.
  EXPECT_EQ(find_generalized_time(head), "2041-03-07T01:52:13Z");  // the root's notAfter
}

}  // namespace
}  // namespace qeb
