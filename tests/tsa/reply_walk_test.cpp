// The walk over a TimeStampResp body (RFC 3161 section 2.4.2): outer SEQUENCE, PKIStatusInfo with
// its status, then the timeStampToken element.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tsa/der.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;

// One reply body and what extract_timestamp_token must make of it. Each row owns its bytes, and
// name goes into the failure trace.
struct WalkCase {
  const char* name;
  Bytes body;
  std::optional<Bytes> token;  // nothing: "cannot extract token"
};

// The outer SEQUENCE needs a readable header, but its length is not held against the body: 30 01
// and 30 7F in front of the same 13 bytes both still give the token. The token's own length does
// count, since it decides how many bytes are cut out.
TEST(ExtractTimestampToken, WalksTheReplyStructure) {
  // Eight bytes: a two-byte header, then the elements 06 01 2A and 04 01 07. With the five bytes
  // of granted that makes 13, the 0D in the hand-written outer headers.
  const Bytes token = hex_bytes("30 06 06 01 2A 04 01 07");  // stands in for a ContentInfo
  const Bytes granted = hex_bytes("30 03 02 01 00");
  // Joins the parts and puts a SEQUENCE header with the right length around them. Rows that need a
  // wrong, cut or long-form outer header spell it out in hex instead.
  const auto response = [](std::initializer_list<ByteView> parts) {
    return der_wrap(0x30, concat(parts));
  };
  // 300 is over the 127 that a one-byte length can hold, so the header becomes 30 82 01 2C and the
  // token takes 304 bytes.
  const Bytes big_token = der_wrap(0x30, Bytes(300, 0x11));

  // The whole status INTEGER counts, not its low bytes: 01 00 is 256 and 01 00 00 00 00 is 2^32,
  // and either would look like a granted 0 if cut to its last byte or its last four. Leading zero
  // bytes change nothing, so 00 00 00 00 01 is still 1. In these rows only 0 and 1 let the token
  // through.
  const WalkCase cases[] = {
      {"granted", response({granted, token}), token},
      {"grantedWithMods", response({hex_bytes("30 03 02 01 01"), token}), token},
      {"status text and failInfo after the status are not read",
       response({hex_bytes("30 0B 02 01 00 30 03 0C 01 41 03 01 00"), token}), token},
      {"token with a long-form length", response({granted, big_token}), big_token},
      {"outer SEQUENCE with a long-form length", concat({hex_bytes("30 81 0D"), granted, token}),
       token},

      {"empty body", {}, std::nullopt},
      {"one byte", hex_bytes("30"), std::nullopt},
      {"outer tag not SEQUENCE", concat({hex_bytes("31 0D"), granted, token}), std::nullopt},
      {"outer header unreadable", concat({hex_bytes("30 80"), granted, token}), std::nullopt},
      {"outer header is the whole body", hex_bytes("30 05"), std::nullopt},
      {"outer long-form header is the whole body", hex_bytes("30 81 05"), std::nullopt},
      {"status info not a SEQUENCE", response({hex_bytes("31 03 02 01 00"), token}), std::nullopt},
      {"status info header cut", hex_bytes("30 05 30"), std::nullopt},

      {"rejection, token present", response({hex_bytes("30 03 02 01 02"), token}), std::nullopt},
      {"waiting", response({hex_bytes("30 03 02 01 03"), token}), std::nullopt},
      {"revocation notification", response({hex_bytes("30 03 02 01 05"), token}), std::nullopt},
      {"status 256 in two bytes", response({hex_bytes("30 04 02 02 01 00"), token}), std::nullopt},
      {"status 0 in five bytes", response({hex_bytes("30 07 02 05 00 00 00 00 00"), token}), token},
      {"status 1 in five bytes", response({hex_bytes("30 07 02 05 00 00 00 00 01"), token}), token},
      {"status 2^32 in five bytes is not granted",
       response({hex_bytes("30 07 02 05 01 00 00 00 00"), token}), std::nullopt},
      {"status 2 in five bytes", response({hex_bytes("30 07 02 05 00 00 00 00 02"), token}),
       std::nullopt},
      {"negative status", response({hex_bytes("30 03 02 01 FF"), token}), std::nullopt},

      // A reply must say that it granted the token: without a readable status it did not.
      {"empty status info", response({hex_bytes("30 00"), token}), std::nullopt},
      {"status info not starting with INTEGER", response({hex_bytes("30 03 0A 01 02"), token}),
       std::nullopt},
      {"status INTEGER without content", response({hex_bytes("30 02 02 00"), token}), std::nullopt},
      {"status INTEGER with an unreadable header", response({hex_bytes("30 03 02 80 02"), token}),
       std::nullopt},
      {"status INTEGER running past the body", hex_bytes("30 04 30 02 02 05"), std::nullopt},

      {"body ends after the status info", response({granted}), std::nullopt},
      {"body ends inside the token header",
       concat({hex_bytes("30 09"), granted, hex_bytes("30 82 01")}), std::nullopt},
      {"token tag not SEQUENCE", response({granted, hex_bytes("31 06 06 01 2A 04 01 07")}),
       std::nullopt},
      {"token tag is the content type OID", response({granted, hex_bytes("06 01 2A")}),
       std::nullopt},
      {"token length past the end", response({granted, hex_bytes("30 07 06 01 2A 04 01 07")}),
       std::nullopt},
      {"token length far past the end", response({granted, hex_bytes("30 82 FF FF 06 01 2A")}),
       std::nullopt},

      {"outer length too short", concat({hex_bytes("30 01"), granted, token}), token},
      {"outer length too long", concat({hex_bytes("30 7F"), granted, token}), token},
      {"trailing bytes after the reply",
       concat({response({granted, token}), hex_bytes("DE AD BE EF")}), token},
      {"trailing bytes after the token, outer length covering them",
       response({granted, token, hex_bytes("00 00")}), token},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = extract_timestamp_token(c.body);
    if (c.token) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT
      // lets the loop go on.
      ASSERT_TRUE(walked) << walked.error();
      EXPECT_EQ(walked.value(), *c.token);
    } else {
      // The refusals share one text, so the message cannot tell the rows apart; the trace name
      // does.
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error(), "cannot extract token");
    }
  }
}

// A real freetsa response: the token cut out equals the token openssl cuts out with -token_out.
TEST(ExtractTimestampToken, CutsTheSameTokenAsOpensslFromRealResponses) {
  // Each number names a pair of files: the .tsr is the whole reply, the .token.der the token
  // expected from it, header included.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const auto dir = testing::vector_dir() / "freetsa";
    const Bytes body = testing::file_bytes(dir / ("freetsa_" + std::to_string(n) + ".tsr"));
    const Bytes token = testing::file_bytes(dir / ("freetsa_" + std::to_string(n) + ".token.der"));
    const auto walked = extract_timestamp_token(body);
    ASSERT_TRUE(walked) << walked.error();
    EXPECT_EQ(walked.value(), token);
  }
}

}  // namespace
}  // namespace qeb
