// The TSA reply walk and the token and request decoders on arbitrary bytes.
#include <cstdint>
#include <cstdlib>

#include "tsa/der.hpp"
#include "tsa/signer_chain.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/token_time.hpp"
#include "tsa/tsa_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qeb::ByteView bytes(data, size);
  const auto token = qeb::extract_timestamp_token(bytes);
  if (token) {
    // The token is a complete element inside the body.
    if (token->size() > size || token->empty() || (*token)[0] != 0x30) std::abort();
    const auto header = qeb::parse_der_tag_len(*token, 0);
    if (!header || header->header_len + header->content_len != token->size()) std::abort();
    (void)qeb::read_token_fields(*token);
  }
  if (const auto fields = qeb::read_token_fields(bytes)) {
    const std::string& time = fields->gen_time;
    if (time.size() != 20 || time[4] != '-' || time[10] != 'T' || time.back() != 'Z') std::abort();
  }
  if (const auto time = qeb::read_token_time(bytes)) {
    // The same signed genTime as the token's fields give, whatever accuracy comes with it.
    const auto fields = qeb::read_token_fields(bytes);
    if (!fields || fields->gen_time != time->gen_time || time->gen_time_nanos >= 1'000'000'000u) {
      std::abort();
    }
    (void)qeb::is_after_clock(*time, 0);
    (void)qeb::is_after_clock(*time, ~qeb::EpochNanos{0});
    // The signer's chain with no trust anchor at all: it never holds.
    const auto chain = qeb::check_signer_chain(
        bytes, qeb::TrustRoots(std::vector<std::filesystem::path>{}), time->gen_time_seconds);
    if (chain && chain->holds()) std::abort();
  }
  (void)qeb::read_request_fields(bytes);
  for (std::size_t pos = 0; pos < size && pos < 64; ++pos) qeb::parse_der_tag_len(bytes, pos);
  return 0;
}
