#include "evidence/renewal_links.hpp"

#include <array>
#include <string_view>

#include "evidence/validation_material.hpp"

namespace qeb {
namespace {

constexpr std::array<std::string_view, 6> kLinkMembers = {"provider",  "request_b64", "time",
                                                          "token_b64", "url",         "validation"};

Result<std::string> link_text(const Json& entry, const std::string& where, std::string_view name,
                              bool non_empty) {
  const std::string* text = json_text_member(entry, name);
  if (text == nullptr) return fail(where + "." + std::string(name) + ": missing or not a string");
  if (non_empty && text->empty()) return fail(where + "." + std::string(name) + ": empty");
  return ok(*text);
}

Result<RenewalLink> read_link(const Json& entry, const std::string& where) {
  if (!entry.is_object()) return fail(where + ": not an object");
  for (const auto& member : entry.items()) {
    bool known = false;
    for (const std::string_view name : kLinkMembers) known = known || member.key() == name;
    if (!known) return fail(where + ": unknown member " + json_quote(member.key()));
  }
  RenewalLink link;
  const struct {
    std::string_view name;
    std::string* into;
    bool non_empty;
  } texts[] = {{"token_b64", &link.token_b64, true},
               {"request_b64", &link.request_b64, true},
               {"time", &link.time, false},
               {"url", &link.url, false},
               {"provider", &link.provider, false}};
  for (const auto& text : texts) {
    auto value = link_text(entry, where, text.name, text.non_empty);
    if (!value) return fail(value.error());
    *text.into = std::move(value.value());
  }
  if (const Json* validation = json_member(entry, "validation")) {
    if (const auto material = read_validation_material(*validation); !material) {
      return fail(where + "." + material.error());
    }
    link.validation = *validation;
  }
  return link;
}

}  // namespace

Result<std::vector<RenewalLink>> read_renewals(const Json& value) {
  if (!value.is_array()) return fail("renewals: not an array");
  if (value.empty()) return fail("renewals: empty");
  if (value.size() > kMaxRenewals) {
    return fail("renewals: more than " + std::to_string(kMaxRenewals) + " entries");
  }
  std::vector<RenewalLink> links;
  links.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto link = read_link(value[i], "renewals[" + std::to_string(i) + "]");
    if (!link) return fail(link.error());
    links.push_back(std::move(link.value()));
  }
  return links;
}

Json renewal_link_json(const RenewalLink& link) {
  Json entry{{"provider", link.provider},
             {"request_b64", link.request_b64},
             {"time", link.time},
             {"token_b64", link.token_b64},
             {"url", link.url}};
  if (link.validation) entry["validation"] = *link.validation;
  return entry;
}

Json renewal_link_as_tsa_member(const RenewalLink& link) {
  Json tsa = renewal_link_json(link);
  tsa["present"] = true;
  return tsa;
}

Sha256Digest renewal_digest(ByteView token_der, const Json* validation) {
  Bytes input(token_der.begin(), token_der.end());
  if (validation != nullptr) {
    const std::string text = canonical_json(*validation);
    input.insert(input.end(), text.begin(), text.end());
  }
  return sha256(input);
}

}  // namespace qeb
