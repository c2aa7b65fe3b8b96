// verify_tsa_token on a real token from the loopback TSA and on members altered one field at a
// time, with the real openssl program (or a stand-in script where the test needs to see exactly
// what the program was given).
#include "tsa/token_verify.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/der.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_member.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;
using Status = TsaVerifyStatus;

// Returns a changed copy: the member is taken by value, so the caller's object stays as it was and
// calls can be nested to alter two fields. An absent name is added, a present one is overwritten.
Json with(Json member, const std::string& name, Json value) {
  member[name] = std::move(value);
  return member;
}

// Counterpart of with() for testing absence, which the cases keep apart from an empty or wrongly
// typed value. It also works on a copy.
Json without(Json member, const std::string& name) {
  member.erase(name);
  return member;
}

// The text must decode as hex to at most 32 bytes: value() needs a successful decode, and the copy
// into the fixed array has no bounds check of its own. A shorter text would leave the remaining
// bytes zero.
Sha256Digest digest_of(const std::string& hex) {
  Sha256Digest digest{};
  const Bytes bytes = hex_decode(hex).value();
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// XORs one decoded byte with the mask and encodes again, so the result is valid hex of the same
// length that differs just where asked. Byte 31 covers hex characters 62 and 63; mask 0x01 changes
// its lowest bit, 0xFF all eight. The byte index must lie inside the decoded value.
std::string flip_hex_bit(const std::string& hex, std::size_t byte, std::uint8_t mask) {
  Bytes bytes = hex_decode(hex).value();
  bytes[byte] ^= mask;
  return hex_encode(bytes);
}

// A token-like element with an imprint but no time element.
Bytes token_without_time(const std::string& root_hex) {
  // Tag 0x30 is a DER SEQUENCE and 0x04 an OCTET STRING. The result is well-formed DER holding the
  // right root, yet not the outer structure of a CMS token, so a check that merely looked for the
  // digest would accept it.
  return der_wrap(0x30, concat({hex_bytes("06 09 60 86 48 01 65 03 04 02 01 05 00"),
                                der_wrap(0x04, hex_decode(root_hex).value())}));
}

// Returns names rather than a count, so that a failed comparison with "" prints which directories
// were left. It looks at the top level of dir and ignores entries with other names.
std::string scratch_entries(const std::filesystem::path& dir) {
  std::string names;
  std::error_code error;
  // The error_code overload makes a directory that cannot be opened look empty instead of throwing
  // out of the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    if (name.rfind("tessarin-tsa-", 0) == 0) names += name + " ";
  }
  return names;
}

// Writes an executable shell script.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  // The body follows the interpreter line directly and supplies its own line ends. The mode is
  // then set explicitly, because the script is started as a program and needs its execute bits.
  testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Shares one fetched token among its tests, because getting it takes a running server and a full
// request. Tests work on copies from member() or on copied bytes, so their order does not matter.
// What a test may disturb is made anew for it: two temporary directories and the TMPDIR setting.
class TokenVerify : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. A failed request is recorded here and reported
  // by SetUp, so each test then fails with the reason instead of dereferencing a null response_.
  static void SetUpTestSuite() {
    tsa_ = new testing::LoopbackTsa();
    // A digest of fixed text: the root is the same in each run, while the token and its time are
    // new.
    root_ = sha256_hex("token-verify-test");
    const Settings settings = tsa_->settings();
    const auto transport = make_curl_transport(settings);
    SystemWallClock clock;
    std::ostringstream progress;
    auto fetched =
        request_tsa_token(root_, TsaClientContext{settings, *transport, clock, progress});
    if (fetched) {
      response_ = new TsaResponse(std::move(fetched.value()));
    } else {
      setup_error_ = fetched.error().text;
    }
  }
  // response_ is null if the request failed, and deleting a null pointer does nothing. The
  // pointers are cleared so that a repeated run of the suite in the same process cannot see freed
  // objects.
  static void TearDownTestSuite() {
    delete response_;
    response_ = nullptr;
    delete tsa_;
    tsa_ = nullptr;
  }

  // A fatal failure here makes GoogleTest skip the test body, so the tests may use response_
  // without checking it. TearDown still runs in that case, with tmpdir_ empty.
  void SetUp() override {
    ASSERT_NE(response_, nullptr) << "no token from the loopback TSA: " << setup_error_;
    tmpdir_.emplace("TMPDIR", private_tmp_.path().string());
  }
  // The leftover check covers tests that call verify_tsa_token directly and so bypass the check in
  // verify(). A test that puts a matching directory there itself has to remove it before it ends.
  void TearDown() override {
    EXPECT_EQ(scratch_entries(private_tmp_.path()), "");
    tmpdir_.reset();
  }

  // The member pack creation would store for this token.
  Json member() const { return tsa_member_obtained(*response_, root_, tsa_->settings()); }

  // The certificate is the loopback TSA's own root, so a genuine token verifies with it. Tests
  // replace the program to watch or imitate openssl, and build the structure themselves when they
  // need another certificate or clock.
  TokenCheckEnvironment environment(std::string openssl = "openssl") const {
    return TokenCheckEnvironment{tsa_->tsa_root_certificate(), clock_, std::move(openssl)};
  }

  // verify_tsa_token, then the check that the call left no scratch directory behind.
  TsaVerifyResult verify(const Json& tsa, std::string_view root,
                         const TokenCheckEnvironment& environment) {
    // EXPECT does not end the function on failure, so the result still reaches the caller and its
    // own checks run too.
    TsaVerifyResult result = verify_tsa_token(tsa, root, environment);
    EXPECT_EQ(scratch_entries(private_tmp_.path()), "");
    return result;
  }
  TsaVerifyResult verify(const Json& tsa, std::string_view root) {
    return verify(tsa, root, environment());
  }

  // The time comes from the response, not from the stored member, so a test that alters the stored
  // time still expects the signed one here.
  std::string verified_detail(const std::string& provider = "loopback-tsa") const {
    return "provider: " + provider + " | time: " + response_->gen_time;
  }

  // The server object is kept after the request because tests go on using its root certificate,
  // its settings and its key directory.
  static testing::LoopbackTsa* tsa_;
  static std::string root_;
  static TsaResponse* response_;
  static std::string setup_error_;

  testing::TempDir private_tmp_;  // made before TMPDIR points into it
  testing::TempDir work_;         // scripts and other test files
  // Optional because it is set in SetUp, once the directory's path is known. Declared after the
  // directories, it is also destroyed before them.
  std::optional<testing::ScopedEnv> tmpdir_;
  SystemWallClock clock_;
};

testing::LoopbackTsa* TokenVerify::tsa_ = nullptr;
std::string TokenVerify::root_;
TsaResponse* TokenVerify::response_ = nullptr;
std::string TokenVerify::setup_error_;

// Checks the parts of the result as well as the rendered line, which joins status, code and detail
// with " | ". Many later tests compare just the line.
TEST_F(TokenVerify, AGoodTokenVerifies) {
  const TsaVerifyResult result = verify(member(), root_);
  EXPECT_EQ(result.status, Status::kVerified);
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_VERIFIED");
  EXPECT_EQ(result.detail, verified_detail());
  EXPECT_EQ(render(result), "VERIFIED | code: TSA_CRYPTO_VERIFIED | " + verified_detail());
}

// The detail is the part after the code; status and code are the same for these cases and are
// written in the loop.
struct PassingCase {
  const char* name;
  Json tsa;
  std::string root;
  std::string detail;
};

// Variations that must still verify, and what the verified detail then says.
TEST_F(TokenVerify, VariationsThatStillVerify) {
  // The root is compared by value, not by its spelling, so upper-case digits must match too. The
  // cast to unsigned char is needed because toupper is undefined for negative values other than
  // EOF.
  std::string upper_root = root_;
  for (char& c : upper_root) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The provider is a label read from the stored member: it is shown as it stands, or as "unknown"
  // when absent or not a string. The stored time is compared only if it is a non-empty string, so
  // the number 20250314 is passed over rather than rejected. The wrong message_imprint and
  // hash_algorithm show that the verdict rests on the token and not on the member's descriptions
  // of it.
  const PassingCase cases[] = {
      {"upper-case root", member(), upper_root, verified_detail()},
      {"no provider", without(member(), "provider"), root_, verified_detail("unknown")},
      {"provider not a string", with(member(), "provider", 42), root_, verified_detail("unknown")},
      {"provider label shown as stored", with(member(), "provider", "some other label"), root_,
       verified_detail("some other label")},
      {"empty stored time is not compared", with(member(), "time", ""), root_, verified_detail()},
      {"no stored time", without(member(), "time"), root_, verified_detail()},
      {"stored time not a string", with(member(), "time", 20250314), root_, verified_detail()},
      {"other members are ignored",
       with(with(member(), "message_imprint", "00"), "hash_algorithm", "md5"), root_,
       verified_detail()},
  };
  for (const PassingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TsaVerifyResult result = verify(c.tsa, c.root);
    EXPECT_EQ(render(result), "VERIFIED | code: TSA_CRYPTO_VERIFIED | " + c.detail);
  }
}

// An empty detail means that the rendered line ends after the code, without a trailing separator.
struct LocalCase {
  const char* name;
  Json tsa;
  std::string root;
  Status status;
  const char* code;
  std::string detail;
};

// Everything decided before any file or process: the first failing check gives the result.
TEST_F(TokenVerify, LocalChecksInTheirOrder) {
  // A member that passes; the cases change one field, or two where the order of two checks is to
  // be shown.
  const Json good = member();
  const std::string token_b64 = good.at("token_b64");
  const std::string request_b64 = good.at("request_b64");
  // A line break after 64 characters is how PEM text is wrapped, and many decoders skip it. Here
  // it must be an error. The same strictness covers padding: before "==" the low four bits of the
  // last letter carry no data, so a lenient decoder would give the same bytes for YWJjZA== and
  // YWJjZB==, and the second is refused.
  std::string token_with_break = token_b64;
  token_with_break.insert(64, "\n");
  // A stored token and its request whose imprint is SHA-512. Both are well-formed, so they get
  // past the DER checks and fail on the kind of digest.
  const std::string freetsa_1_b64 =
      base64_encode(testing::file_bytes(testing::vector_dir() / "freetsa" / "freetsa_1.token.der"));
  const std::string timeless_b64 = base64_encode(token_without_time(root_));
  // Valid hex that differs from the root in a single bit. The wrong-length roots in the table
  // divide by parity: 63 characters cannot be decoded and give the hex error, while 62 characters,
  // 66 characters and the empty string decode to 31, 33 and 0 bytes and count as a mismatch.
  const std::string other_root = flip_hex_bit(root_, 31, 0x01);
  const std::string gen_time = response_->gen_time;
  // The outer DER length does not cover the extra bytes, so the element itself still parses. The
  // count in the expected detail is what was appended: one byte after the token, two after the
  // request.
  const std::string token_plus_b64 = base64_encode(concat({response_->token, hex_bytes("00")}));
  const std::string request_plus_b64 =
      base64_encode(concat({response_->query, hex_bytes("00 00")}));
  const std::string freetsa_1_request_b64 =
      base64_encode(testing::file_bytes(testing::vector_dir() / "freetsa" / "freetsa_1.tsq"));
  // A well-formed request with a SHA-256 imprint, but for the other root. Token and root agree in
  // that case, so the mismatch can come only from comparing the stored request as well.
  const std::string other_request_b64 =
      base64_encode(build_timestamp_request(digest_of(other_root), 7));

  // Cases with two faults fix the order. Both fields must be present before either is decoded, so
  // an undecodable token with no request gives TSA_REQUEST_MISSING. The token is decoded down to
  // its DER before the request's base64 is looked at. The kind of imprint comes before the root's
  // hex, and the root comparison before the stored time. An absent time-stamp or request is
  // unavailable, not invalid, and present counts only as the Boolean true, not as 1 or "true".
  const LocalCase cases[] = {
      {"present false", with(good, "present", false), root_, Status::kUnavailable,
       "TSA_NOT_PRESENT", ""},
      {"present \"true\"", with(good, "present", "true"), root_, Status::kUnavailable,
       "TSA_NOT_PRESENT", ""},
      {"present 1", with(good, "present", 1), root_, Status::kUnavailable, "TSA_NOT_PRESENT", ""},
      {"present null", with(good, "present", nullptr), root_, Status::kUnavailable,
       "TSA_NOT_PRESENT", ""},
      {"present missing", without(good, "present"), root_, Status::kUnavailable, "TSA_NOT_PRESENT",
       ""},
      {"member is an array", Json::array({good}), root_, Status::kUnavailable, "TSA_NOT_PRESENT",
       ""},
      {"member is a string", Json("present"), root_, Status::kUnavailable, "TSA_NOT_PRESENT", ""},
      {"member is null", Json(nullptr), root_, Status::kUnavailable, "TSA_NOT_PRESENT", ""},
      {"member stored after a failed request", tsa_member_failed("HTTP: http status: 503"), root_,
       Status::kUnavailable, "TSA_NOT_PRESENT", ""},
      {"member of a pack sealed without a time-stamp", tsa_member_disabled(), root_,
       Status::kUnavailable, "TSA_NOT_PRESENT", ""},

      {"token empty", with(good, "token_b64", ""), root_, Status::kInvalid, "TSA_TOKEN_MISSING",
       ""},
      {"token missing", without(good, "token_b64"), root_, Status::kInvalid, "TSA_TOKEN_MISSING",
       ""},
      {"token empty, request missing too", without(with(good, "token_b64", ""), "request_b64"),
       root_, Status::kInvalid, "TSA_TOKEN_MISSING", ""},
      {"token not a string", with(good, "token_b64", 7), root_, Status::kInvalid,
       "TSA_TOKEN_MISSING", ""},

      {"request missing", without(good, "request_b64"), root_, Status::kUnavailable,
       "TSA_REQUEST_MISSING", ""},
      {"request empty", with(good, "request_b64", ""), root_, Status::kUnavailable,
       "TSA_REQUEST_MISSING", ""},
      {"request missing, token undecodable",
       without(with(good, "token_b64", "@@@@"), "request_b64"), root_, Status::kUnavailable,
       "TSA_REQUEST_MISSING", ""},

      {"token with a line break", with(good, "token_b64", token_with_break), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", ""},
      {"token with its padding stripped", with(good, "token_b64", "YWJjZA"), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", ""},
      {"token with non-zero unused bits", with(good, "token_b64", "YWJjZB=="), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", ""},
      {"token in the URL-safe alphabet", with(good, "token_b64", "-_-_"), root_, Status::kInvalid,
       "TSA_TOKEN_DECODE_ERROR", ""},
      {"token with a trailing space", with(good, "token_b64", token_b64 + " "), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", ""},
      {"token and request undecodable",
       with(with(good, "token_b64", "@@@@"), "request_b64", "@@@@"), root_, Status::kInvalid,
       "TSA_TOKEN_DECODE_ERROR", ""},

      {"request undecodable", with(good, "request_b64", "@@@@"), root_, Status::kInvalid,
       "TSA_REQUEST_DECODE_ERROR", ""},
      {"request with a line break",
       with(good, "request_b64", request_b64.substr(0, 8) + "\r\n" + request_b64.substr(8)), root_,
       Status::kInvalid, "TSA_REQUEST_DECODE_ERROR", ""},

      // Decoding the token goes on to its DER: one ContentInfo of SignedData over a TSTInfo.
      {"token element that is no ContentInfo", with(good, "token_b64", timeless_b64), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", "token is not a DER CMS ContentInfo"},
      {"token element that is no ContentInfo, bad root", with(good, "token_b64", timeless_b64),
       "xyz", Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", "token is not a DER CMS ContentInfo"},
      {"token that is not DER at all", with(good, "token_b64", "YWJjZA=="), root_, Status::kInvalid,
       "TSA_TOKEN_DECODE_ERROR", "token is not a DER CMS ContentInfo"},
      {"token with a byte after it", with(good, "token_b64", token_plus_b64), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", "1 bytes follow the token's DER encoding"},
      {"token that is a TimeStampReq", with(good, "token_b64", request_b64), root_,
       Status::kInvalid, "TSA_TOKEN_DECODE_ERROR", "token is not a DER CMS ContentInfo"},
      {"token undecodable, request undecodable",
       with(with(good, "token_b64", timeless_b64), "request_b64", "@@@@"), root_, Status::kInvalid,
       "TSA_TOKEN_DECODE_ERROR", "token is not a DER CMS ContentInfo"},

      {"request that is not a TimeStampReq", with(good, "request_b64", token_b64), root_,
       Status::kInvalid, "TSA_REQUEST_DECODE_ERROR", "request is not a DER TimeStampReq"},
      {"request with bytes after it", with(good, "request_b64", request_plus_b64), root_,
       Status::kInvalid, "TSA_REQUEST_DECODE_ERROR", "2 bytes follow the request's DER encoding"},
      {"request with a SHA-512 imprint", with(good, "request_b64", freetsa_1_request_b64), root_,
       Status::kInvalid, "TSA_REQUEST_DECODE_ERROR",
       "request messageImprint is not a SHA-256 digest of 32 bytes"},

      {"token with a SHA-512 imprint", with(good, "token_b64", freetsa_1_b64), root_,
       Status::kInvalid, "TSA_IMPRINT_MISSING",
       "messageImprint is not a SHA-256 digest of 32 bytes"},
      {"token with a SHA-512 imprint, bad root", with(good, "token_b64", freetsa_1_b64), "0g",
       Status::kInvalid, "TSA_IMPRINT_MISSING",
       "messageImprint is not a SHA-256 digest of 32 bytes"},

      {"root of odd length", good, root_.substr(1), Status::kInvalid, "TSA_ROOT_HEX_ERROR", ""},
      {"root with a non-hex character", good, "g" + root_.substr(1), Status::kInvalid,
       "TSA_ROOT_HEX_ERROR", ""},

      {"root differing in the last bit", good, other_root, Status::kInvalid, "TSA_IMPRINT_MISMATCH",
       ""},
      {"root differing in the first byte", good, flip_hex_bit(root_, 0, 0xFF), Status::kInvalid,
       "TSA_IMPRINT_MISMATCH", ""},
      {"root one byte short", good, root_.substr(0, 62), Status::kInvalid, "TSA_IMPRINT_MISMATCH",
       ""},
      {"root one byte long", good, root_ + "00", Status::kInvalid, "TSA_IMPRINT_MISMATCH", ""},
      {"empty root", good, "", Status::kInvalid, "TSA_IMPRINT_MISMATCH", ""},
      {"other root and a wrong stored time", with(good, "time", "2000-01-01T00:00:00Z"), other_root,
       Status::kInvalid, "TSA_IMPRINT_MISMATCH", ""},
      {"stored request for another root", with(good, "request_b64", other_request_b64), root_,
       Status::kInvalid, "TSA_IMPRINT_MISMATCH", "the stored request is for another digest"},

      {"stored time differs", with(good, "time", "2000-01-01T00:00:00Z"), root_, Status::kInvalid,
       "TSA_TIME_MISMATCH", "stored:2000-01-01T00:00:00Z token:" + gen_time},
      {"stored time with fractions is not normalised",
       with(good, "time", gen_time.substr(0, 19) + ".0Z"), root_, Status::kInvalid,
       "TSA_TIME_MISMATCH", "stored:" + gen_time.substr(0, 19) + ".0Z token:" + gen_time},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TsaVerifyResult result = verify(c.tsa, c.root);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(code_text(result.code), c.code);
    EXPECT_EQ(result.detail, c.detail);
    // The line is put together from the expected parts, not from the result, so a wrong field
    // cannot hide in both sides of the comparison.
    const std::string expected_render = std::string(status_text(c.status)) + " | code: " + c.code +
                                        (c.detail.empty() ? "" : " | " + c.detail);
    EXPECT_EQ(render(result), expected_render);
  }
}

// The token and query go into the member as base64. An empty stored_time leaves the time
// comparison out, so that such a case depends on the token alone. The root is the one asked about,
// which for a transplant is the other pack's.
struct ForgeryCase {
  const char* name;
  Bytes token;
  Bytes query;
  std::string stored_time;
  std::string root;
  std::string rendered;
};

// Forgeries that need no key: each changes only bytes outside what the TSA signed (the
// SignedData's digestAlgorithms, the signer's unsigned attributes, bytes after the token). None
// may bind the token to another root or show another time than the signed genTime.
TEST_F(TokenVerify, ForgedTokensBindNeitherAnotherRootNorAnotherTime) {
  const Bytes& token = response_->token;
  const Bytes& query = response_->query;
  const std::string root_y = sha256_hex("the root of another pack");
  // A request that agrees with the other root, so that a transplant cannot be refused merely
  // because its request belongs to the genuine one.
  const Bytes query_y = build_timestamp_request(digest_of(root_y), 99);
  // Places the other root's digest in the digestAlgorithms. A reader that searched the whole token
  // for a digest could find this one, while the signed imprint still names root_.
  const Bytes transplanted = testing::with_digest_algorithm_imprint(token, digest_of(root_y));
  const Bytes back_dated = testing::with_unsigned_signing_time(token, "19990101000000Z");
  // Both changes in one token, together with a matching stored time in the table: the case where
  // root, time and token would all seem to agree if unsigned bytes were believed.
  const Bytes transplanted_back_dated =
      testing::with_unsigned_signing_time(transplanted, "20010911084600Z");
  // Tag 0x18 is a GeneralizedTime and 0x0F its length of 15 characters. With the two header bytes
  // that makes the 17 bytes named in the expected detail.
  const Bytes trailing_generalized_time =
      concat({token, hex_bytes("18 0F"), as_bytes("19990101000000Z")});
  // Tag 0x17 is a UTCTime with a two-digit year and 0x0D its length of 13 characters, so 15 bytes
  // follow the token.
  const Bytes trailing_utc_time = concat({token, hex_bytes("17 0D"), as_bytes("990101000000Z")});
  const std::string genuine = "VERIFIED | code: TSA_CRYPTO_VERIFIED | " + verified_detail();

  // The first case is a control: it shows that encoding the token again does not by itself break
  // the signature, so the refusals below it come from the forgery. Changed tokens checked against
  // root_ must still verify, because the signed content is intact, and they show the signed time.
  // Storing the forged time does not help either, as it is compared with the signed values and
  // differs.
  const ForgeryCase cases[] = {
      {"re-encoded unchanged", testing::reencoded(token), query, "", root_, genuine},
      {"transplant", transplanted, query, "", root_y, "INVALID | code: TSA_IMPRINT_MISMATCH"},
      {"transplant with a request for the other root", transplanted, query_y, "", root_y,
       "INVALID | code: TSA_IMPRINT_MISMATCH"},
      {"transplant and back-dated", transplanted_back_dated, query, "2001-09-11T08:46:00Z", root_y,
       "INVALID | code: TSA_IMPRINT_MISMATCH"},
      {"transplant, checked against its genuine root", transplanted, query, "", root_, genuine},
      {"unsigned time attribute", back_dated, query, "", root_, genuine},
      {"unsigned time attribute, stored as the time", back_dated, query, "1999-01-01T00:00:00Z",
       root_,
       "INVALID | code: TSA_TIME_MISMATCH | stored:1999-01-01T00:00:00Z token:" +
           response_->gen_time},
      {"trailing GeneralizedTime", trailing_generalized_time, query, "", root_,
       "INVALID | code: TSA_TOKEN_DECODE_ERROR | 17 bytes follow the token's DER encoding"},
      {"trailing UTCTime", trailing_utc_time, query, "1999-01-01T00:00:00Z", root_,
       "INVALID | code: TSA_TOKEN_DECODE_ERROR | 15 bytes follow the token's DER encoding"},
  };
  for (const ForgeryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json tsa = member();
    // Provider and present keep their genuine values, so the outcome depends on the three fields
    // set here and on the root.
    tsa["token_b64"] = base64_encode(c.token);
    tsa["request_b64"] = base64_encode(c.query);
    tsa["time"] = c.stored_time;
    EXPECT_EQ(render(verify(tsa, c.root)), c.rendered);
  }
}

// The binding does not rest on the local checks alone: handed a transplanted token with a request
// for the other root, `openssl ts -verify` itself refuses it.
TEST_F(TokenVerify, OpensslItselfRefusesATransplantedToken) {
  const std::string root_y = sha256_hex("the root of another pack");
  // Filled in by hand to go round check_tsa_token_locally, which would refuse this token before
  // openssl was started.
  LocallyCheckedToken forged;
  forged.token = testing::with_digest_algorithm_imprint(response_->token, digest_of(root_y));
  // Query and root agree with each other, which leaves the signed imprint as the one thing that
  // contradicts them.
  forged.query = build_timestamp_request(digest_of(root_y), 99);
  forged.gen_time = response_->gen_time;
  forged.provider = "loopback-tsa";
  const TsaVerifyResult result = check_tsa_token_cryptographically(forged, root_y, environment());
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_INVALID");
  EXPECT_NE(result.detail.find("message imprint mismatch"), std::string::npos) << result.detail;
}

// genTime that is not a valid GeneralizedTime is found before any root comparison.
TEST_F(TokenVerify, AnUnreadableGenTimeIsATimeParseError) {
  // Turns the displayed time into the form used inside the token: 2026-01-02T03:04:05Z becomes
  // 20260102030405, and the "Z" is added for the search.
  std::string digits;
  for (const char c : response_->gen_time) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Two digits are overwritten in place. The lengths stay right and the token still parses, so the
  // failure is about the time and not about the DER. After YYYYMMDD the hour starts at offset 8,
  // and it becomes 29.
  Bytes token = response_->token;
  const std::size_t at = std::string(as_text(token)).find(digits + "Z");
  ASSERT_NE(at, std::string::npos);
  token[at + 8] = '2';  // hour 2x: beyond 23 for any x above 3, and the month stays valid
  token[at + 9] = '9';
  const Json tsa = with(member(), "token_b64", base64_encode(token));
  // The root is not hex either. Getting the time error and not TSA_ROOT_HEX_ERROR shows which
  // check comes first.
  EXPECT_EQ(render(verify(tsa, "xyz")),
            "INVALID | code: TSA_TIME_PARSE_ERROR | genTime is not a valid GeneralizedTime");
}

// Earlier versions stored the token's last time element, which for these tokens is the signed
// signingTime attribute, a second or so off genTime now and then. A pack holding it still
// verifies, and shows genTime.
TEST_F(TokenVerify, AStoredSigningTimeStillVerifiesAndGenTimeIsShown) {
  const auto now_seconds = static_cast<long>(std::time(nullptr));
  // Sets genTime three seconds back while the signature is made now, so the two times differ in
  // each run instead of by chance. It answers the same query as the shared token, so the member's
  // stored request and its nonce still fit.
  const Bytes token =
      testing::token_with_gen_time(tsa_->pki_dir(), response_->query, now_seconds - 3);
  const std::string gen_time = testing::openssl_gen_time(token);
  const auto fields = read_token_fields(token);
  // These preconditions are fatal: the optionals are dereferenced below, and equal times would
  // make the test pass without showing anything.
  ASSERT_TRUE(fields);
  ASSERT_TRUE(fields->signing_time);
  ASSERT_NE(*fields->signing_time, gen_time);
  const std::string shown =
      "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: loopback-tsa | time: " + gen_time;
  Json tsa = with(member(), "token_b64", base64_encode(token));
  // Two stored values are accepted, the signing time and genTime, and both give the same line. The
  // third check shows that this tolerance does not extend to an unrelated time.
  EXPECT_EQ(render(verify(with(tsa, "time", *fields->signing_time), root_)), shown);
  EXPECT_EQ(render(verify(with(tsa, "time", gen_time), root_)), shown);
  EXPECT_EQ(code_text(verify(with(tsa, "time", "2000-01-01T00:00:00Z"), root_).code),
            "TSA_TIME_MISMATCH");
}

// A mismatched root is rejected before any scratch directory or child process: with neither a
// usable temporary directory nor an openssl program the answer is still the mismatch, and a
// stand-in openssl never runs.
TEST_F(TokenVerify, ImprintMismatchNeedsNoScratchDirectoryAndNoChild) {
  // The spy's one action is to create this file, so its absence proves that no child ran.
  const std::filesystem::path marker = work_ / "ran";
  const auto spy = write_script(work_ / "openssl-spy", "touch '" + marker.string() + "'\n");
  const std::string other_root = flip_hex_bit(root_, 31, 0x80);

  // The first half gives the call a usable temporary directory, so an empty one afterwards means
  // that nothing was left in it. The second half takes away both directory and program, where an
  // attempt to use either would give a different code.
  TsaVerifyResult result = verify(member(), other_root, environment(spy.string()));
  EXPECT_EQ(render(result), "INVALID | code: TSA_IMPRINT_MISMATCH");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(std::filesystem::is_empty(private_tmp_.path()));

  testing::ScopedEnv missing_tmp("TMPDIR", (work_ / "no-such-dir").string());
  result = verify_tsa_token(member(), other_root, environment("no-such-openssl-xyz"));
  EXPECT_EQ(render(result), "INVALID | code: TSA_IMPRINT_MISMATCH");
}

// Creation must fail as unavailable, not invalid, since it says nothing about the token. The
// reason is compared through strerror, so the test does not depend on the wording of the system's
// messages.
TEST_F(TokenVerify, ScratchDirectoryThatCannotBeCreated) {
  testing::write_file(work_ / "plain-file", "x");
  struct Case {
    const char* name;
    std::filesystem::path tmpdir;
    int error;
  } cases[] = {
      {"temporary directory missing", work_ / "no-such-dir", ENOENT},
      {"temporary directory below a regular file", work_ / "plain-file" / "sub", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's TMPDIR for one pass of the loop and ends with it.
    testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir.string());
    const TsaVerifyResult result = verify_tsa_token(member(), root_, environment());
    EXPECT_EQ(result.status, Status::kUnavailable);
    EXPECT_EQ(code_text(result.code), "TSA_TEMP_CREATE_FAILED");
    EXPECT_NE(result.detail.find(std::strerror(c.error)), std::string::npos) << result.detail;
    // The missing parent must not be created as a side effect.
    EXPECT_FALSE(std::filesystem::exists(c.tmpdir));
  }
}

// The directory name is fixed by process, clock reading and root, so a directory already there
// under that name is a creation failure; it is not ours, so it stays.
TEST_F(TokenVerify, AnExistingScratchDirectoryIsNotReused) {
  // After the token's genTime (the loopback TSA signs at the real time).
  const EpochNanos reading = 4'100'000'000'000'000'042;
  testing::FixedClock clock(reading);
  // Repeats the naming rule: a fixed prefix, then the SHA-256 in hex of "pid:nanoseconds:root".
  // The fixed clock makes the name predictable. If the rule changes, this has to follow, or the
  // directory made here no longer collides.
  const std::string name = "tessarin-tsa-" + sha256_hex(std::to_string(::getpid()) + ":" +
                                                        to_decimal(reading) + ":" + root_);
  const std::filesystem::path existing = private_tmp_ / name;
  std::filesystem::create_directory(existing);
  // A file inside shows that the directory was not merely recreated but left untouched.
  testing::write_file(existing / "keep", "mine");

  const TsaVerifyResult result =
      verify_tsa_token(member(), root_, TokenCheckEnvironment{tsa_->tsa_root_certificate(), clock});
  EXPECT_EQ(result.status, Status::kUnavailable);
  EXPECT_EQ(code_text(result.code), "TSA_TEMP_CREATE_FAILED");
  EXPECT_NE(result.detail.find(std::strerror(EEXIST)), std::string::npos) << result.detail;
  EXPECT_EQ(testing::read_file(existing / "keep"), "mine");
  // Has to go before TearDown, which would report it as a leftover. For the same reason the test
  // calls verify_tsa_token and not verify().
  std::filesystem::remove_all(existing);
}

// Files larger than the process's file size limit cannot be written; the failing file is named in
// the detail and the directory is removed again.
TEST_F(TokenVerify, ScratchFilesThatCannotBeWritten) {
  // Takes a properly checked token as the start, because the test enters at the second stage,
  // where the files are written.
  const auto local = check_tsa_token_locally(member(), root_);
  ASSERT_TRUE(local);
  LocallyCheckedToken big_token = *local;
  LocallyCheckedToken big_query = *local;
  // A 16-byte token fits under the limit, so the first write succeeds and the 4096-byte query is
  // the one to fail. The contents need not be valid, since writing fails before openssl could read
  // them.
  big_query.token = Bytes(16, 0x30);
  big_query.query = Bytes(4096, 0x30);
  // If the genuine token fitted into 1024 bytes, the first case would not reach the failure it is
  // meant to test.
  ASSERT_GT(big_token.token.size(), 1024u);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG instead,
  // which is the error expected below.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Lowers the soft limit alone; an unprivileged process can raise that again up to the unchanged
  // hard limit.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, including test output that goes to a file. Both
  // results are therefore collected first and checked after the limit and the signal handler are
  // back.
  const TsaVerifyResult token_failure =
      check_tsa_token_cryptographically(big_token, root_, environment());
  const TsaVerifyResult query_failure =
      check_tsa_token_cryptographically(big_query, root_, environment());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(token_failure.status, Status::kUnavailable);
  EXPECT_EQ(code_text(token_failure.code), "TSA_TEMP_WRITE_FAILED");
  EXPECT_EQ(token_failure.detail.rfind("token write: ", 0), 0u) << token_failure.detail;
  EXPECT_NE(token_failure.detail.find(std::strerror(EFBIG)), std::string::npos);
  EXPECT_EQ(query_failure.status, Status::kUnavailable);
  EXPECT_EQ(code_text(query_failure.code), "TSA_TEMP_WRITE_FAILED");
  EXPECT_EQ(query_failure.detail.rfind("query write: ", 0), 0u) << query_failure.detail;
  EXPECT_NE(query_failure.detail.find(std::strerror(EFBIG)), std::string::npos);
}

// A failed start is unavailable, not invalid, because the token was not judged. The second program
// is a sound script that would exit with 0, so its missing execute permission is the only
// obstacle.
TEST_F(TokenVerify, OpensslThatCannotBeStarted) {
  testing::write_file(work_ / "not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod((work_ / "not-executable").c_str(), 0644);
  struct Case {
    const char* name;
    std::string program;
    int error;
  } cases[] = {
      {"not on the search path", "no-such-openssl-xyz", ENOENT},
      {"not executable", (work_ / "not-executable").string(), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Going through verify() also checks that the scratch directory, already made by then, is
    // removed when the start fails.
    const TsaVerifyResult result = verify(member(), root_, environment(c.program));
    EXPECT_EQ(result.status, Status::kUnavailable);
    EXPECT_EQ(code_text(result.code), "TSA_OPENSSL_UNAVAILABLE");
    EXPECT_NE(result.detail.find(std::strerror(c.error)), std::string::npos) << result.detail;
  }
}

// A missing trust certificate is said plainly, and openssl is not started for it.
TEST_F(TokenVerify, AMissingRootCertificateIsSaidPlainly) {
  // Created if the spy runs. The spy would exit successfully and turn the answer into a verified
  // one, so the rendered line and this file both guard the point.
  const std::filesystem::path marker = work_ / "ran";
  const auto spy = write_script(work_ / "openssl-spy", "touch '" + marker.string() + "'\n");
  const std::filesystem::path missing = work_ / "trust" / "freetsa-root.pem";
  const TsaVerifyResult result =
      verify(member(), root_, TokenCheckEnvironment{missing, clock_, spy.string()});
  EXPECT_EQ(render(result), "INVALID | code: TSA_CRYPTO_INVALID | trust certificate not found: " +
                                missing.string());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// openssl's own error, on one line, when it cannot read the certificate it was given.
TEST_F(TokenVerify, OpensslRefusesAnUnreadableRootCertificate) {
  // The file exists, so it passes the check for a missing certificate and openssl is the one to
  // complain.
  testing::write_file(work_ / "empty.pem", "");
  const TsaVerifyResult result =
      verify(member(), root_, TokenCheckEnvironment{work_ / "empty.pem", clock_});
  EXPECT_EQ(result.status, Status::kInvalid);
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_INVALID");
  // The text is openssl's own, so the test looks at its form and not at its words: not empty,
  // without line breaks and trimmed at both ends.
  EXPECT_FALSE(result.detail.empty());
  EXPECT_EQ(result.detail.find_first_of("\r\n"), std::string::npos) << result.detail;
  EXPECT_NE(result.detail.front(), ' ');
  EXPECT_NE(result.detail.back(), ' ');
}

// The scratch directory is private (0700) whatever the umask, and its files are created new,
// 0600: the spy sees the modes while openssl would run.
TEST_F(TokenVerify, ScratchDirectoryAndFilesArePrivate) {
  const std::filesystem::path seen = work_ / "modes";
  // Argument 5 is the query file and argument 7 the token file, following "ts -verify -token_in
  // -queryfile Q -in T -CAfile C". The modes are read from inside the child because the directory
  // is gone once the call returns.
  const auto spy =
      write_script(work_ / "openssl-spy", "stat -c '%a' \"$(dirname \"$5\")\" \"$5\" \"$7\" > '" +
                                              seen.string() + "'\nexit 0\n");
  // With a mask of 0 nothing is taken away from the requested modes, so a file created with wide
  // permissions would show them. The mask belongs to the whole process and is put back before the
  // checks.
  const mode_t old_umask = ::umask(0);
  const TsaVerifyResult result = verify(member(), root_, environment(spy.string()));
  ::umask(old_umask);
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_VERIFIED");
  EXPECT_EQ(testing::read_file(seen), "700\n600\n600\n");
}

// The token is genuine, but the stored query is another one (same root, other nonce).
TEST_F(TokenVerify, OpensslRefusesASwappedQuery) {
  Sha256Digest root{};
  const Bytes root_bytes = hex_decode(root_).value();
  std::copy(root_bytes.begin(), root_bytes.end(), root.begin());
  // The digest is right, so the local comparison of the stored request passes. The nonce 12345 is
  // not the one in the token, which leaves openssl to notice the swap.
  const std::string other_query = base64_encode(build_timestamp_request(root, 12345));
  const TsaVerifyResult result = verify(with(member(), "request_b64", other_query), root_);
  EXPECT_EQ(result.status, Status::kInvalid);
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_INVALID");
  EXPECT_NE(result.detail.find("nonce mismatch"), std::string::npos) << result.detail;
}

// Tokens signed under another root do not verify against ours.
TEST_F(TokenVerify, OpensslRefusesAnotherRoot) {
  // A real, readable certificate, so the refusal comes from verifying the token against it and not
  // from a bad file. The local checks do not involve the certificate and pass as usual.
  const std::filesystem::path other_root = testing::source_dir() / "trust" / "freetsa-root.pem";
  const TsaVerifyResult result = verify(member(), root_, TokenCheckEnvironment{other_root, clock_});
  EXPECT_EQ(result.status, Status::kInvalid);
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_INVALID");
  EXPECT_FALSE(result.detail.empty());
}

struct ChildCase {
  const char* name;
  std::string script;
  std::string rendered;
};

// Only the exit status counts; what the child wrote to standard error becomes the detail, cleaned.
TEST_F(TokenVerify, TheChildsExitStatusDecides) {
  // Line ends become spaces and white space at both ends is dropped, but inner spaces stay: "first
  // line\nsecond  line\r\n" gives "first line second  line" with its double space. White space
  // alone gives no detail. Death by a signal counts as a failure like a non-zero exit, and on
  // success the child's output is ignored, even a text that says it failed. The doubled
  // backslashes leave the escapes for the shell's printf to expand.
  const ChildCase cases[] = {
      {"exit 1, nothing written", "exit 1\n", "INVALID | code: TSA_CRYPTO_INVALID"},
      {"exit 3, only white space written", "printf ' \\n\\r\\t \\n' >&2\nexit 3\n",
       "INVALID | code: TSA_CRYPTO_INVALID"},
      {"exit 2, two lines written", "printf 'first line\\nsecond  line\\r\\n' >&2\nexit 2\n",
       "INVALID | code: TSA_CRYPTO_INVALID | first line second  line"},
      {"killed by a signal", "echo dying >&2\nkill -9 $$\n",
       "INVALID | code: TSA_CRYPTO_INVALID | dying"},
      {"exit 0 despite error output", "echo 'Verification: FAILED'\necho noise >&2\nexit 0\n",
       "VERIFIED | code: TSA_CRYPTO_VERIFIED | " + verified_detail()},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass replaces the script under the same path.
    const auto script = write_script(work_ / "fake-openssl", c.script);
    EXPECT_EQ(render(verify(member(), root_, environment(script.string()))), c.rendered);
  }
}

// What the openssl program is given: its arguments in order, the two scratch files with the token
// and the query, an empty standard input, and this process's environment.
TEST_F(TokenVerify, HandsOpensslTheTokenAndQueryFiles) {
  const std::filesystem::path seen = work_ / "seen";
  std::filesystem::create_directory(seen);
  const std::string s = seen.string();
  // Writes the arguments one to a line and copies both files, since the originals are removed
  // before the call returns. The cat command ends because standard input is at end of file; if the
  // child inherited a terminal, the test would wait there. The paths stand in single quotes so
  // that the shell takes them literally.
  const auto spy = write_script(work_ / "openssl-spy", "printf '%s\\n' \"$@\" > '" + s +
                                                           "/args'\n"
                                                           "cp \"$5\" '" +
                                                           s +
                                                           "/query'\n"
                                                           "cp \"$7\" '" +
                                                           s +
                                                           "/token'\n"
                                                           "cat > '" +
                                                           s +
                                                           "/stdin'\n"
                                                           "printf '%s' \"$QEB_SPY_MARK\" > '" +
                                                           s +
                                                           "/env'\n"
                                                           "exit 0\n");
  testing::ScopedEnv mark("QEB_SPY_MARK", "inherited");
  const EpochNanos reading = 4'100'000'000'123'456'789;  // after the token's genTime
  testing::FixedClock clock(reading);
  const std::filesystem::path ca = work_ / "ca.pem";
  // An empty file is enough: it has to exist for the program to be started, and the spy does not
  // read it.
  testing::write_file(ca, "");
  const TsaVerifyResult result =
      verify(member(), root_, TokenCheckEnvironment{ca, clock, spy.string()});
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_VERIFIED");

  // The name is worked out from the same process id, clock reading and root, so the full paths of
  // both files can be compared and not just their last parts.
  const std::filesystem::path dir =
      private_tmp_ / ("tessarin-tsa-" + sha256_hex(std::to_string(::getpid()) + ":" +
                                                   to_decimal(reading) + ":" + root_));
  // Comparing the whole text fixes the number of arguments as well as their order, which the other
  // spies rely on when they use $5 and $7.
  EXPECT_EQ(testing::read_file(seen / "args"),
            "ts\n-verify\n-token_in\n-queryfile\n" + (dir / "request.tsq").string() + "\n-in\n" +
                (dir / "response.tsr").string() + "\n-CAfile\n" + ca.string() + "\n");
  EXPECT_EQ(testing::file_bytes(seen / "token"), response_->token);
  EXPECT_EQ(testing::file_bytes(seen / "query"), response_->query);
  EXPECT_EQ(testing::read_file(seen / "stdin"), "");
  EXPECT_EQ(testing::read_file(seen / "env"), "inherited");
  // The fixed clock makes the exact directory known, so its removal can be checked by name.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The scratch directory lives under TMPDIR, or /tmp when TMPDIR is unset or empty; a clock before
// 1970 names it with 0 nanoseconds.
TEST_F(TokenVerify, ScratchDirectoryLocationAndName) {
  const std::filesystem::path seen = work_ / "query-path";
  const auto spy =
      write_script(work_ / "openssl-spy", "printf '%s' \"$5\" > '" + seen.string() + "'\nexit 0\n");
  // An empty reading stands for a time before 1970. It is no obstacle to verification and merely
  // puts 0 into the name, so the hash is taken over "pid:0:root".
  testing::FixedClock before_1970(std::nullopt);
  // The cases share this name, and two of them share /tmp. A directory left by the empty case
  // would make the unset case fail, because an existing one is not reused.
  const std::string name = "tessarin-tsa-" + sha256_hex(std::to_string(::getpid()) + ":0:" + root_);
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::filesystem::path parent;
  } cases[] = {
      {"TMPDIR set", private_tmp_.path().string(), private_tmp_.path()},
      {"TMPDIR empty", "", "/tmp"},
      {"TMPDIR unset", std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TMPDIR is changed directly here because one case removes it altogether. The fixture's own
    // override is still in place around the test and ends in TearDown.
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    const TsaVerifyResult result = verify_tsa_token(
        member(), root_,
        TokenCheckEnvironment{tsa_->tsa_root_certificate(), before_1970, spy.string()});
    EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_VERIFIED");
    // The spy wrote the query's path without a line end, so the file holds exactly the parent, the
    // name and the file name.
    EXPECT_EQ(testing::read_file(seen), (c.parent / name / "request.tsq").string());
    // Checked here by full path, since the fixture's leftover check looks into private_tmp_ and
    // would miss /tmp.
    EXPECT_FALSE(std::filesystem::exists(c.parent / name));
  }
}

// Successive calls in one process use fresh directories and leave nothing behind.
TEST_F(TokenVerify, RepeatedCallsLeaveNothingBehind) {
  // Alternates a call that creates a directory with one rejected before that, so neither path may
  // depend on what the previous call left.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(code_text(verify(member(), root_).code), "TSA_CRYPTO_VERIFIED");
    EXPECT_EQ(code_text(verify(member(), flip_hex_bit(root_, 0, 1)).code), "TSA_IMPRINT_MISMATCH");
  }
  // Stricter than the check in verify(), which looks for one prefix: here the directory must hold
  // nothing whatever.
  EXPECT_TRUE(std::filesystem::is_empty(private_tmp_.path()));
}

// The signer's subject goes right after the provider label of a verified token, and nowhere else:
// the label may itself look like the rest of the line.
TEST(RenderWithSigner, SignerFollowsTheProviderLabelOfAVerifiedTokenOnly) {
  // Builds a result directly, so rendering is tested without a server, a token or openssl. The
  // provider is given apart from the detail, which lets a case make the two disagree. Without a
  // subject the result has no token details at all.
  const auto result = [](TsaCode code, std::string detail, std::optional<std::string> provider,
                         std::optional<std::string> subject) {
    TsaVerifyResult made = tsa_result(code, std::move(detail));
    made.provider = std::move(provider);
    if (subject) {
      made.token = TokenDetails{};
      made.token->signer = TokenSigner{*subject, "CN=Root", "", "", 0};
    }
    return made;
  };
  const std::string time = " | time: 2026-01-02T03:04:05Z";
  const struct {
    const char* why;
    TsaVerifyResult result;
    std::string shown;
  } cases[] = {
      {"verified", result(TsaCode::kCryptoVerified, "provider: p" + time, "p", "CN=TSA"),
       "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: p (signer: CN=TSA)" + time},
      {"verified as of genTime",
       result(TsaCode::kVerifiedAtSigningTime,
              "provider: p" + time + " | certificate expired: 2026-02-01T00:00:00Z", "p", "CN=TSA"),
       "VERIFIED | code: TSA_VERIFIED_AT_SIGNING_TIME | provider: p (signer: CN=TSA)" + time +
           " | certificate expired: 2026-02-01T00:00:00Z"},
      {"a label that imitates the line",
       result(TsaCode::kCryptoVerified, "provider: a | time: x" + time, "a | time: x", "CN=TSA"),
       "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: a | time: x (signer: CN=TSA)" + time},
      {"a subject with a control character and ill-formed bytes",
       result(TsaCode::kCryptoVerified, "provider: p" + time, "p", "CN=\x1b[2J\xff"),
       "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: p (signer: CN=\\u001b[2J\xEF\xBF\xBD)" +
           time},
      {"no signer's certificate in the token",
       result(TsaCode::kCryptoVerified, "provider: p" + time, "p", std::nullopt),
       "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: p" + time},
      {"a token that did not verify",
       result(TsaCode::kCryptoInvalid, "provider: p | openssl said no", "p", "CN=TSA"),
       "INVALID | code: TSA_CRYPTO_INVALID | provider: p | openssl said no"},
      {"a detail that does not begin with the label",
       result(TsaCode::kCryptoVerified, "provider: q" + time, "p", "CN=TSA"),
       "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: q" + time},
  };
  for (const auto& c : cases) {
    // The case's purpose is attached to the check itself, so a failure names the rule that was
    // broken.
    EXPECT_EQ(render_with_signer(c.result), c.shown) << c.why;
  }
}

}  // namespace
}  // namespace qeb
