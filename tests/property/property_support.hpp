// Random sealing inputs, the single-member mutations of a pack with the failure code each must
// give, and layouts of the same pack that must change nothing. Shared by the in-process property
// test and the smaller sample through the program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qeb::property {

using Rng = std::mt19937_64;

// The seed of every random sequence here: fixed, so that a failure can be replayed, and
// overridable with QEB_PROPERTY_SEED to explore further.
inline std::uint64_t property_seed() {
  const char* text = std::getenv("QEB_PROPERTY_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 20240611u;
}

inline std::size_t pick(Rng& rng, std::size_t count) {
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
}

inline bool chance(Rng& rng, double probability) {
  return std::bernoulli_distribution(probability)(rng);
}

// Free text as a user might type it or a script might pass it: letters and digits, quotes,
// backslashes, slashes and other punctuation, control characters (never NUL, which cannot be in
// an argument), and non-ASCII characters of two to four UTF-8 bytes, including U+2028 and a BOM.
// Never begins with "--", so that it cannot be read as an option.
inline std::string random_text(Rng& rng, std::size_t max_characters) {
  static const std::vector<std::string> kSpecial = {
      "\"",
      "\\",
      "/",
      " ",
      "'",
      ".",
      ":",
      "{",
      "}",
      "[",
      "]",
      ",",
      "-",
      "\x7f",
      "\xc3\xa9",          // é
      "\xc3\x9f",          // ß
      "\xc2\x85",          // NEL
      "\xc2\xa0",          // no-break space
      "\xe4\xb8\xad",      // 中
      "\xe2\x80\xa8",      // LINE SEPARATOR
      "\xef\xbb\xbf",      // BOM
      "\xf0\x9f\x98\x80",  // 😀
  };
  static const std::string kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
  const std::size_t length = pick(rng, max_characters + 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t kind = pick(rng, 10);
    if (kind < 5) {
      text += kPlain[pick(rng, kPlain.size())];
    } else if (kind < 8) {
      text += kSpecial[pick(rng, kSpecial.size())];
    } else {
      text += static_cast<char>(1 + pick(rng, 31));  // U+0001 to U+001F
    }
  }
  if (text.rfind("--", 0) == 0) text.insert(0, "x");
  return text;
}

inline std::string random_bytes(Rng& rng, std::size_t max_size) {
  std::string bytes(pick(rng, max_size + 1), '\0');
  for (char& byte : bytes) byte = static_cast<char>(pick(rng, 256));
  return bytes;
}

// A "%Y-%m-%dT%H:%M:%SZ" text between 1970 and 2099.
inline std::string random_time_text(Rng& rng) {
  const std::time_t seconds = static_cast<std::time_t>(pick(rng, 4'102'444'800ull));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// The pack file name of a content identifier, as a user would predict it.
inline std::string expected_pack_name(std::string content_id) {
  for (char& c : content_id) {
    if (c == '/') c = '_';
  }
  return content_id + "_v5_pack.json";
}

// ---------------------------------------------------------------------------------------------
// Mutations of one member each.

inline std::string with_one_hex_digit_changed(std::string hex, Rng& rng) {
  static const std::string kDigits = "0123456789abcdef";
  const std::size_t at = pick(rng, hex.size());
  char replacement = hex[at];
  while (replacement == hex[at]) replacement = kDigits[pick(rng, kDigits.size())];
  hex[at] = replacement;
  return hex;
}

// The same hex in upper case; a text without letters gets one digit replaced by 'A'.
inline std::string in_upper_case(std::string hex, Rng& rng) {
  bool letters = false;
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
      letters = true;
    }
  }
  if (!letters) hex[pick(rng, hex.size())] = 'A';
  return hex;
}

inline std::string not_hex_or_wrong_length(const std::string& hex, Rng& rng) {
  switch (pick(rng, 3)) {
    case 0:
      return hex.substr(0, hex.size() - 1);
    case 1:
      return hex + "0";
    default: {
      std::string bad = hex;
      bad[pick(rng, bad.size())] = "gxZ "[pick(rng, 4)];
      return bad;
    }
  }
}

inline std::string other_text(const std::string& text, Rng& rng) {
  std::string other = random_text(rng, 12);
  if (other == text) other += "x";
  return other;
}

inline nlohmann::json one_of(Rng& rng, const std::vector<nlohmann::json>& values) {
  return values[pick(rng, values.size())];
}

struct Mutation {
  const char* member;
  const char* change;
  std::function<void(nlohmann::json& pack, Rng& rng)> apply;
  // The first check that the change fails, with the artifact given (--content) and without it.
  const char* code_with_content;
  const char* code_without_content;
};

// One row per kind of change. Why each code: verification runs its checks in a fixed order and
// stops at the first failure, so a change is reported by the earliest check that looks at it.
// Version (3), content hash format (4), artifact comparison (6), the shape of "signatures" (8-10)
// come before the root (11, 12); the root covers every member except "root" itself, the
// signature value and "tsa", so any other change is a ROOT_MISMATCH; a changed signature value is
// only caught by the Ed25519 check (18-21).
// One table, a row per change: its length is that of the list of changes.
// NOLINTNEXTLINE(readability-function-size)
inline const std::vector<Mutation>& mutations() {
  using nlohmann::json;
  static const std::vector<Mutation> table = {
      // Nothing reads "claims"; only the root covers it.
      {"claims", "gains an element",
       [](json& p, Rng& r) { p["claims"].push_back(random_text(r, 8)); }, "ROOT_MISMATCH",
       "ROOT_MISMATCH"},
      {"claims", "becomes an object",
       [](json& p, Rng&) {
         p["claims"] = {{"claim", true}};
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      // The algorithm name is checked exactly, before anything is hashed.
      {"content_hash.alg", "another text",
       [](json& p, Rng& r) {
         p["content_hash"]["alg"] = one_of(r, {"SHA256", "sha-256", "sha256 ", "sha512", ""});
       },
       "CONTENT_HASH_INVALID", "CONTENT_HASH_INVALID"},
      {"content_hash.alg", "not a text",
       [](json& p, Rng& r) {
         p["content_hash"]["alg"] = one_of(r, {256, nullptr, json::array()});
       },
       "CONTENT_HASH_INVALID", "CONTENT_HASH_INVALID"},
      // A well-formed digest of other bytes: the artifact disagrees first; without an artifact
      // only the root notices.
      {"content_hash.digest", "one digit changed",
       [](json& p, Rng& r) {
         p["content_hash"]["digest"] = with_one_hex_digit_changed(p["content_hash"]["digest"], r);
       },
       "CONTENT_HASH_MISMATCH", "ROOT_MISMATCH"},
      // Upper case passes the format check but is compared character by character.
      {"content_hash.digest", "upper case",
       [](json& p, Rng& r) {
         p["content_hash"]["digest"] = in_upper_case(p["content_hash"]["digest"], r);
       },
       "CONTENT_HASH_MISMATCH", "ROOT_MISMATCH"},
      {"content_hash.digest", "not 64 hex digits",
       [](json& p, Rng& r) {
         p["content_hash"]["digest"] = not_hex_or_wrong_length(p["content_hash"]["digest"], r);
       },
       "CONTENT_HASH_INVALID", "CONTENT_HASH_INVALID"},
      {"content_id", "another text",
       [](json& p, Rng& r) { p["content_id"] = other_text(p["content_id"], r); }, "ROOT_MISMATCH",
       "ROOT_MISMATCH"},
      {"content_id", "not a text",
       [](json& p, Rng& r) {
         p["content_id"] = one_of(r, {7, nullptr});
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      {"pack_version", "another version",
       [](json& p, Rng& r) {
         p["pack_version"] = one_of(r, {"5.10", "5.0", "5", "", 5.1, 5});
       },
       "UNSUPPORTED_VERSION", "UNSUPPORTED_VERSION"},
      {"parent", "another text", [](json& p, Rng& r) { p["parent"] = other_text(p["parent"], r); },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      {"profile", "another text",
       [](json& p, Rng& r) { p["profile"] = other_text(p["profile"], r); }, "ROOT_MISMATCH",
       "ROOT_MISMATCH"},
      // Nothing parses the sealing time; only the root covers it.
      {"sealed_at", "another time",
       [](json& p, Rng& r) {
         std::string time = random_time_text(r);
         if (time == p["sealed_at"]) time[18] = time[18] == '0' ? '1' : '0';
         p["sealed_at"] = time;
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      // The algorithm is checked before the root.
      {"signatures[0].alg", "another name",
       [](json& p, Rng& r) {
         p["signatures"][0]["alg"] = one_of(r, {"Ed25519", "ED25519", "ed448", "", nullptr});
       },
       "SIGNATURE_ALGORITHM_INVALID", "SIGNATURE_ALGORITHM_INVALID"},
      // Fingerprint and public key are covered by the root, whose check comes first.
      {"signatures[0].fingerprint", "one digit changed",
       [](json& p, Rng& r) {
         auto& entry = p["signatures"][0];
         entry["fingerprint"] = with_one_hex_digit_changed(entry["fingerprint"], r);
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      {"signatures[0].fingerprint", "upper case",
       [](json& p, Rng& r) {
         auto& entry = p["signatures"][0];
         entry["fingerprint"] = in_upper_case(entry["fingerprint"], r);
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      {"signatures[0].public_key", "one digit changed",
       [](json& p, Rng& r) {
         auto& entry = p["signatures"][0];
         entry["public_key"] = with_one_hex_digit_changed(entry["public_key"], r);
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      // The signature value is emptied in the view the root covers: only Ed25519 can tell.
      {"signatures[0].signature", "one digit changed",
       [](json& p, Rng& r) {
         auto& entry = p["signatures"][0];
         entry["signature"] = with_one_hex_digit_changed(entry["signature"], r);
       },
       "SIGNATURE_INVALID", "SIGNATURE_INVALID"},
      {"signatures[0].signature", "not 128 hex digits",
       [](json& p, Rng& r) {
         auto& entry = p["signatures"][0];
         entry["signature"] = not_hex_or_wrong_length(entry["signature"], r);
       },
       "SIGNATURE_INVALID", "SIGNATURE_INVALID"},
      {"signatures", "a second entry",
       [](json& p, Rng&) { p["signatures"].push_back(p["signatures"][0]); },
       "SIGNATURE_COUNT_INVALID", "SIGNATURE_COUNT_INVALID"},
      {"root", "one digit changed",
       [](json& p, Rng& r) { p["root"] = with_one_hex_digit_changed(p["root"], r); },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      // Upper case is valid hex, so the format check passes and the comparison fails.
      {"root", "upper case", [](json& p, Rng& r) { p["root"] = in_upper_case(p["root"], r); },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
      {"root", "not 64 hex digits",
       [](json& p, Rng& r) { p["root"] = not_hex_or_wrong_length(p["root"], r); }, "ROOT_INVALID",
       "ROOT_INVALID"},
      {"version", "another value",
       [](json& p, Rng& r) {
         p["version"] = one_of(r, {6, "5", 5.0, -5, 4, nullptr});
       },
       "UNSUPPORTED_VERSION", "UNSUPPORTED_VERSION"},
      // Members the format does not know are still covered by the root.
      {"(unknown member)", "added",
       [](json& p, Rng& r) {
         std::string name = random_text(r, 10);
         while (p.contains(name) || name == "tsa") name += "x";
         p[name] = one_of(r, {random_text(r, 10), 0, nullptr, json::object(), false});
       },
       "ROOT_MISMATCH", "ROOT_MISMATCH"},
  };
  return table;
}

// ---------------------------------------------------------------------------------------------
// The same pack in other layouts, and with other "tsa" members.

// `value` with the members of every object in a random order, as ordered_json keeps them.
inline nlohmann::ordered_json shuffled(const nlohmann::json& value, Rng& rng) {
  if (value.is_array()) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& element : value) array.push_back(shuffled(element, rng));
    return array;
  }
  if (!value.is_object()) return nlohmann::ordered_json::parse(value.dump());
  std::vector<std::string> names;
  for (const auto& item : value.items()) names.push_back(item.key());
  std::shuffle(names.begin(), names.end(), rng);
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const std::string& name : names) object[name] = shuffled(value.at(name), rng);
  return object;
}

struct Layout {
  const char* name;
  std::function<std::string(const nlohmann::json& pack, const std::string& file_text, Rng& rng)>
      text;
};

// Every one of these is the same JSON value as the pack file.
inline const std::vector<Layout>& layouts() {
  static const std::vector<Layout> table = {
      {"compact", [](const auto& p, const auto&, Rng&) { return p.dump(); }},
      {"four spaces", [](const auto& p, const auto&, Rng&) { return p.dump(4); }},
      {"tabs", [](const auto& p, const auto&, Rng&) { return p.dump(1, '\t'); }},
      {"ASCII escapes", [](const auto& p, const auto&, Rng&) { return p.dump(-1, ' ', true); }},
      {"members in random order",
       [](const auto& p, const auto&, Rng& r) {
         return shuffled(p, r).dump(static_cast<int>(pick(r, 4)) - 1);
       }},
      {"white space around",
       [](const auto&, const auto& text, Rng&) { return " \n\t\r" + text + "\r\n \t"; }},
  };
  return table;
}

// Changes of the "tsa" member; `nullopt` removes it.
struct TsaChange {
  const char* name;
  std::function<std::optional<nlohmann::json>(Rng& rng)> value;
};

inline const std::vector<TsaChange>& tsa_changes() {
  using nlohmann::json;
  static const std::vector<TsaChange> table = {
      {"removed", [](Rng&) -> std::optional<json> { return std::nullopt; }},
      {"null", [](Rng&) -> std::optional<json> { return json(nullptr); }},
      {"failed request",
       [](Rng& r) -> std::optional<json> {
         return json{{"error", random_text(r, 30)}, {"present", false}};
       }},
      {"claims a token",
       [](Rng& r) -> std::optional<json> {
         return json{{"present", true}, {"token_b64", random_text(r, 20)}, {"time", "x"}};
       }},
      {"not an object",
       [](Rng& r) -> std::optional<json> {
         return one_of(r, {json(5), json("present"), json::array({true})});
       }},
  };
  return table;
}

}  // namespace qeb::property
