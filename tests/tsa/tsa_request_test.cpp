#include "tsa/tsa_request.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;

Sha256Digest sample_digest(std::uint8_t seed) {
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(seed + i * 13);
  }
  return digest;
}

// The nonce INTEGER's content as DER wants it, worked out here without the library: big-endian,
// no leading zero bytes, and a 0x00 in front when the top bit is set.
Bytes nonce_content(std::uint64_t nonce) {
  Bytes content;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(nonce >> shift);
    if (content.empty() && byte == 0) continue;
    content.push_back(byte);
  }
  if (content.empty()) content.push_back(0);
  if (content[0] & 0x80) content.insert(content.begin(), 0);
  return content;
}

// The TimeStampReq written out field by field as RFC 3161 lays it out.
Bytes expected_request(const Sha256Digest& digest, std::uint64_t nonce) {
  const Bytes content = nonce_content(nonce);
  const auto k = static_cast<std::uint8_t>(content.size());
  return concat({
      Bytes{0x30, static_cast<std::uint8_t>(59 + k)},
      hex_bytes("02 01 01"),                          // version 1
      hex_bytes("30 31"),                             // MessageImprint
      hex_bytes("30 0D"),                             // AlgorithmIdentifier
      hex_bytes("06 09 60 86 48 01 65 03 04 02 01"),  // id-sha256
      hex_bytes("05 00"),                             // NULL parameters
      hex_bytes("04 20"),                             // hashedMessage
      digest, Bytes{0x02, k}, content,
      hex_bytes("01 01 FF"),  // certReq TRUE
  });
}

struct NonceCase {
  std::uint64_t nonce;
  std::size_t content_bytes;  // k
};

constexpr NonceCase kNonces[] = {
    {0, 1},
    {0x7F, 1},
    {0x80, 2},
    {0x7FFF, 2},
    {0x8000, 3},
    {0x00FFFFFF, 4},
    {0x80000000, 5},
    {0x8000000000, 6},
    {0x800000000000, 7},
    {0x0102030405060708, 8},
    {0x7FFFFFFFFFFFFFFF, 8},
    {0x8000000000000000, 9},
    {UINT64_MAX, 9},
};

TEST(BuildTimestampRequest, LaysOutEveryFieldForNoncesOfEveryWidth) {
  const Sha256Digest digest = sample_digest(0x5A);
  for (const NonceCase& c : kNonces) {
    SCOPED_TRACE(c.nonce);
    const Bytes request = build_timestamp_request(digest, c.nonce);
    EXPECT_EQ(request.size(), 61 + c.content_bytes);
    EXPECT_EQ(request, expected_request(digest, c.nonce));
  }
}

TEST(BuildTimestampRequest, CarriesTheDigestInTextOrderAtOffset24) {
  const Sha256Digest a = sample_digest(0x00);
  const Sha256Digest b = sample_digest(0x80);
  const Bytes request_a = build_timestamp_request(a, 42);
  const Bytes request_b = build_timestamp_request(b, 42);
  EXPECT_EQ(Bytes(request_a.begin() + 24, request_a.begin() + 56), Bytes(a.begin(), a.end()));
  EXPECT_EQ(Bytes(request_b.begin() + 24, request_b.begin() + 56), Bytes(b.begin(), b.end()));
  // Only the digest differs.
  for (std::size_t i = 0; i < request_a.size(); ++i) {
    if (i < 24 || i >= 56) {
      EXPECT_EQ(request_a[i], request_b[i]) << "offset " << i;
    }
  }
}

// openssl reads the request back: SHA-256, our digest, our nonce, certReq, nothing else.
TEST(BuildTimestampRequest, OpensslReadsItBack) {
  testing::TempDir dir;
  const std::regex nonce_line(R"(Nonce: 0x([0-9A-Fa-f]+))");
  for (const std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{0x7F}, std::uint64_t{0x80},
                                    std::uint64_t{0x0102030405060708}, UINT64_MAX}) {
    SCOPED_TRACE(nonce);
    const Sha256Digest digest = sample_digest(static_cast<std::uint8_t>(nonce));
    const Bytes request = build_timestamp_request(digest, nonce);
    testing::write_file(dir / "req.tsq", std::string(as_text(request)));
    const auto text =
        testing::run_openssl({"ts", "-query", "-in", (dir / "req.tsq").string(), "-text"});
    ASSERT_EQ(text.exit_status, 0) << text.standard_error;
    const std::string& out = text.standard_output;
    EXPECT_NE(out.find("Version: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Hash Algorithm: sha256\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Policy OID: unspecified\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Certificate required: yes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Extensions:\n"), std::string::npos) << out;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, nonce_line)) << out;
    EXPECT_EQ(std::stoull(match[1], nullptr, 16), nonce);

    // The "Message data" dump: pairs of hex digits after "dddd - ".
    std::string dumped;
    std::istringstream lines(out.substr(out.find("Message data:")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.find(" - ") != std::string::npos) {
      std::string hex = line.substr(line.find(" - ") + 3, 48);
      for (char& c : hex) {
        if (c == '-') c = ' ';
      }
      dumped += hex;
    }
    EXPECT_EQ(hex_bytes(dumped), Bytes(digest.begin(), digest.end()));
  }
}

// The nonce is SHA-256 over the 16 little-endian bytes of the nanosecond count, its first eight
// digest bytes read little-endian. Python's hashlib works the expected values out independently.
TEST(TsaNonce, MatchesAnIndependentSha256OfTheNanosecondCount) {
  const EpochNanos counts[] = {
      0,
      1,
      1'700'000'000'123'456'789,
      (static_cast<EpochNanos>(1) << 64) + 5,  // above 64 bits: all 16 bytes matter
      (static_cast<EpochNanos>(0x0123456789ABCDEFu) << 64) | 0xFEDCBA9876543210u,
  };
  std::string script =
      "import hashlib, sys\n"
      "for t in sys.argv[1:]:\n"
      "    d = hashlib.sha256(int(t).to_bytes(16, 'little')).digest()\n"
      "    print(int.from_bytes(d[:8], 'little'))\n";
  std::vector<std::string> argv = {QEB_TEST_PYTHON, "-c", script};
  for (const EpochNanos t : counts) argv.push_back(to_decimal(t));
  const auto python = testing::run_process(argv);
  ASSERT_EQ(python.exit_status, 0) << python.standard_error;
  std::istringstream expected(python.standard_output);
  for (const EpochNanos t : counts) {
    SCOPED_TRACE(to_decimal(t));
    std::string value;
    ASSERT_TRUE(std::getline(expected, value));
    EXPECT_EQ(tsa_nonce(t), std::stoull(value));
  }
}

// A SHA-512 request (a re-hashed renewal link): id-sha512 and 64 digest bytes, as RFC 3161 lays
// it out, and as openssl reads it.
TEST(TimestampRequest, Sha512ImprintFieldByField) {
  Bytes digest(64);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::uint64_t nonce = 0x0102030405060708;
  const Bytes content = nonce_content(nonce);
  const auto k = static_cast<std::uint8_t>(content.size());
  const Bytes expected = concat({
      Bytes{0x30, static_cast<std::uint8_t>(91 + k)},
      hex_bytes("02 01 01"),                          // version 1
      hex_bytes("30 51"),                             // MessageImprint
      hex_bytes("30 0D"),                             // AlgorithmIdentifier
      hex_bytes("06 09 60 86 48 01 65 03 04 02 03"),  // id-sha512
      hex_bytes("05 00"),                             // NULL parameters
      hex_bytes("04 40"),                             // hashedMessage
      digest, Bytes{0x02, k}, content,
      hex_bytes("01 01 FF"),  // certReq TRUE
  });
  const Bytes request =
      build_timestamp_request(MessageImprint{ImprintAlgorithm::kSha512, digest}, nonce);
  EXPECT_EQ(request, expected);
  EXPECT_EQ(request.size(), 93u + k);

  testing::TempDir dir;
  testing::write_file(dir / "request.tsq", std::string(as_text(request)));
  const testing::ProcessResult text =
      testing::run_openssl({"ts", "-query", "-in", (dir / "request.tsq").string(), "-text"});
  ASSERT_EQ(text.exit_status, 0) << text.standard_error;
  EXPECT_NE(text.standard_output.find("Hash Algorithm: sha512"), std::string::npos)
      << text.standard_output;

  // The SHA-256 builder is the same request over a SHA-256 imprint.
  const Sha256Digest short_digest = sample_digest(3);
  EXPECT_EQ(build_timestamp_request(short_digest, nonce),
            build_timestamp_request(sha256_imprint_of(short_digest), nonce));
}

}  // namespace
}  // namespace qeb
