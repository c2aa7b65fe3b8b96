// The "validation" reader and the "renewals" reader take any JSON value: each keeps it or refuses
// it with a line naming the member, and what it keeps is written back to a value that reads the
// same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_text.hpp"
#include "evidence/renewal_links.hpp"
#include "evidence/validation_material.hpp"

namespace {

void check_renewals(const qeb::Json& value) {
  const auto links = qeb::read_renewals(value);
  if (!links) {
    if (links.error().rfind("renewals", 0) != 0) std::abort();
    return;
  }
  qeb::Json written = qeb::Json::array();
  for (const qeb::RenewalLink& link : *links) written.push_back(qeb::renewal_link_json(link));
  const auto again = qeb::read_renewals(written);
  if (!again || !(*again == *links)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qeb::parse_json(text);
  if (!parsed) return 0;
  check_renewals(*parsed);
  const auto material = qeb::read_validation_material(*parsed);
  if (!material) {
    if (material.error().rfind("validation", 0) != 0) std::abort();
    return 0;
  }
  const auto again = qeb::read_validation_material(qeb::validation_material_json(*material));
  if (!again || !(*again == *material)) std::abort();
  return 0;
}
