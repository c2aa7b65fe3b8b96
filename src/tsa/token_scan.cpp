/*
 * Searches raw bytes for a time and a SHA-256 imprint by their DER shape, without decoding the
 * structure around them. Both searches try every offset, so they find values at any nesting depth,
 * but a match says nothing about which field it belongs to. They differ in their choice: the time
 * search keeps the last match, the imprint search returns the first.
 */
#include "tsa/token_scan.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "tsa/der.hpp"

namespace qeb {
namespace {

constexpr std::uint8_t kSha256Oid[11] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01};
// 11 bytes of identifier, 2 bytes of header and 34 bytes of OCTET STRING.
constexpr std::size_t kImprintWindow = 47;

bool all_digits(std::string_view text) {
  // True for empty text, so callers test the size before passing a prefix.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one time candidate's content. The copied fields are taken byte for byte; when a cut falls
// inside a multi-byte character the result would not be UTF-8, so such a candidate is no match.
std::optional<std::string> time_text(std::uint8_t tag, std::string_view content) {
  if (!is_valid_utf8(content) || content.back() != 'Z') return std::nullopt;
  std::string text;
  // A fraction is left out: "20240131235959.5Z" becomes "2024-01-31T23:59:59Z".
  if (tag == 0x18) {
    if (content.size() < 14 || !all_digits(content.substr(0, 8))) return std::nullopt;
    text = std::string(content.substr(0, 4)) + "-" + std::string(content.substr(4, 2)) + "-" +
           std::string(content.substr(6, 2)) + "T" + std::string(content.substr(8, 2)) + ":" +
           std::string(content.substr(10, 2)) + ":" + std::string(content.substr(12, 2)) + "Z";
  } else {
    if (content.size() < 12 || !all_digits(content.substr(0, 6))) return std::nullopt;
    // The digit test above makes this arithmetic valid: "49" gives 2049 and "50" gives 1950.
    const int two_digit_year = (content[0] - '0') * 10 + (content[1] - '0');
    // RFC 5280 section 4.1.2.5.1: 50 and above are 19xx.
    const int year = two_digit_year < 50 ? 2000 + two_digit_year : 1900 + two_digit_year;
    text = std::to_string(year) + "-" + std::string(content.substr(2, 2)) + "-" +
           std::string(content.substr(4, 2)) + "T" + std::string(content.substr(6, 2)) + ":" +
           std::string(content.substr(8, 2)) + ":" + std::string(content.substr(10, 2)) + "Z";
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> find_generalized_time(ByteView der) {
  if (der.size() < 3) return std::nullopt;
  std::optional<std::string> latest;
  for (std::size_t i = 0; i + 3 <= der.size(); ++i) {
    if (der[i] != 0x17 && der[i] != 0x18) continue;
    const auto header = parse_der_tag_len(der, i);
    // The bounds also guarantee the non-empty content that time_text needs for its look at the
    // last character.
    if (!header || header->content_len < 12 || header->content_len > 20) continue;
    const std::size_t start = i + header->header_len;
    if (start + header->content_len > der.size()) continue;
    auto text = time_text(der[i], as_text(der.subspan(start, header->content_len)));
    // Last means last by position, not by date: a match at offset 900 replaces one at offset 40
    // even if its time is earlier.
    if (text) latest = std::move(text);
  }
  return latest;
}

std::optional<Sha256Digest> find_message_imprint_hash(ByteView der) {
  if (der.size() < kImprintWindow) return std::nullopt;
  for (std::size_t i = 0; i + kImprintWindow <= der.size(); ++i) {
    if (std::memcmp(der.data() + i, kSha256Oid, sizeof kSha256Oid) != 0) continue;
    std::size_t j = i + 11;
    // Steps over an optional NULL parameter. For an identifier at 100, the OCTET STRING is
    // expected at 113 with it and at 111 without.
    if (i + 13 <= der.size() && der[j] == 0x05 && der[j + 1] == 0x00) j = i + 13;
    if (j + 34 > der.size()) continue;
    if (der[j] != 0x04 || der[j + 1] != 0x20) continue;
    Sha256Digest imprint{};
    // Skips the tag and length bytes: with j at 113 the digest is bytes 115 to 146, the end of the
    // 47-byte window that began at 100.
    std::copy_n(der.begin() + static_cast<std::ptrdiff_t>(j) + 2, imprint.size(), imprint.begin());
    return imprint;
  }
  return std::nullopt;
}

}  // namespace qeb
