// Canonical JSON is a fixed point: for any text the reader accepts,
// canonical(parse(canonical(parse(x)))) == canonical(parse(x)); the pretty form reads back to the
// same value too. What the reader accepts, nlohmann's own parser (the reader packs were once read
// with) accepts too and reads to the same canonical text, so no accepted pack changes its root.
// A refused text is described with its position.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qeb::parse_json(text);
  if (!parsed) {
    const std::string& error = parsed.error();
    if (error.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string canonical = qeb::canonical_json(*parsed);
  try {
    if (qeb::canonical_json(qeb::Json::parse(text)) != canonical) std::abort();
  } catch (const qeb::Json::exception&) {
    std::abort();
  }
  const auto reparsed = qeb::parse_json(canonical);
  if (!reparsed || qeb::canonical_json(*reparsed) != canonical) std::abort();
  const auto from_pretty = qeb::parse_json(qeb::pretty_json(*parsed));
  if (!from_pretty || qeb::canonical_json(*from_pretty) != canonical) std::abort();
  return 0;
}
