// The "validation" reader takes any JSON value: it keeps it or refuses it with a line naming the
// member, and what it keeps is written back to a value that reads to the same material.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_text.hpp"
#include "evidence/validation_material.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qeb::parse_json(text);
  if (!parsed) return 0;
  const auto material = qeb::read_validation_material(*parsed);
  if (!material) {
    if (material.error().rfind("validation", 0) != 0) std::abort();
    return 0;
  }
  const auto again = qeb::read_validation_material(qeb::validation_material_json(*material));
  if (!again || !(*again == *material)) std::abort();
  return 0;
}
