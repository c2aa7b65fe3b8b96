// The TSA reply walk and both token scans on arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "tsa/der.hpp"
#include "tsa/token_scan.hpp"
#include "tsa/tsa_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qeb::ByteView bytes(data, size);
  const auto token = qeb::extract_timestamp_token(bytes);
  if (token) {
    // The token is a complete element inside the body.
    if (token->size() > size || token->empty() || (*token)[0] != 0x30) std::abort();
    const auto header = qeb::parse_der_tag_len(*token, 0);
    if (!header || header->header_len + header->content_len != token->size()) std::abort();
    qeb::find_generalized_time(*token);
    qeb::find_message_imprint_hash(*token);
  }
  if (const auto time = qeb::find_generalized_time(bytes)) {
    if (time->size() < 20 || time->back() != 'Z') std::abort();
  }
  qeb::find_message_imprint_hash(bytes);
  for (std::size_t pos = 0; pos < size && pos < 64; ++pos) qeb::parse_der_tag_len(bytes, pos);
  return 0;
}
