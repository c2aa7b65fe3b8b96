/*
 * Builds the JSON object that records a time stamp, or the lack of one, with the binary query and
 * token as base64 text.
 */
#include "tsa/tsa_member.hpp"

#include "base/base64.hpp"
#include "base/json_text.hpp"

namespace qeb {

Json tsa_member_disabled() { return Json{{"present", false}}; }

Json tsa_member_failed(const std::string& error_text) {
  return Json{{"error", error_text}, {"present", false}};
}

Json tsa_member_obtained(const TsaResponse& response, const std::string& root_hex,
                         const Settings& settings) {
  // Both the provider and the URL are chosen by whether response.url is empty, so the pair always
  // comes from one source.
  return Json{
      {"hash_algorithm", "sha256"},
      {"message_imprint", root_hex},
      {"present", true},
      {"provider", response.url.empty() ? settings.tsa_provider : response.provider},
      {"request_b64", base64_encode(response.query)},
      {"time", response.gen_time},
      {"token_b64", base64_encode(response.token)},
      {"url", response.url.empty() ? settings.tsa_endpoint : response.url},
  };
}

}  // namespace qeb
