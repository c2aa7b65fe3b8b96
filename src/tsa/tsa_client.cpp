#include "tsa/tsa_client.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "tsa/der.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/token_time.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_schedule.hpp"

namespace qeb {
namespace {

constexpr std::string_view kCannotExtract = "cannot extract token";

Failure<TsaError> tsa_failure(std::string text) { return fail(TsaError{false, std::move(text)}); }

}  // namespace

Result<Bytes> extract_timestamp_token(ByteView body) {
  const std::size_t n = body.size();
  if (n < 2) return fail(std::string(kCannotExtract));
  // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken TimeStampToken OPTIONAL }
  // (RFC 3161 section 2.4.2). The outer length is not used; bytes after the element are ignored.
  const auto outer = parse_der_tag_len(body, 0);
  if (!outer || outer->tag != 0x30 || outer->header_len >= n)
    return fail(std::string(kCannotExtract));
  const std::size_t h0 = outer->header_len;
  const auto status_info = parse_der_tag_len(body, h0);
  if (!status_info || status_info->tag != 0x30) return fail(std::string(kCannotExtract));
  const std::size_t s = h0 + status_info->header_len;
  const std::size_t l1 = status_info->content_len;

  // PKIStatus: only granted (0) and grantedWithMods (1) pass, so the PKIStatusInfo must begin
  // with an INTEGER of that value (leading zero bytes aside). statusString and failInfo are never
  // read.
  if (s >= n || body[s] != 0x02) return fail(std::string(kCannotExtract));
  const auto status = parse_der_tag_len(body, s);
  if (!status || status->content_len < 1 || s + status->header_len + status->content_len > n) {
    return fail(std::string(kCannotExtract));
  }
  const std::size_t status_end = s + status->header_len + status->content_len;
  for (std::size_t i = s + status->header_len; i + 1 < status_end; ++i) {
    if (body[i] != 0x00) return fail(std::string(kCannotExtract));
  }
  if (body[status_end - 1] > 1) return fail(std::string(kCannotExtract));

  const std::size_t p = s + l1;
  const auto token = parse_der_tag_len(body, p);
  if (!token || token->tag != 0x30) return fail(std::string(kCannotExtract));
  const std::size_t token_end = p + token->header_len + token->content_len;
  if (token_end > n) return fail(std::string(kCannotExtract));
  return Bytes(body.begin() + static_cast<std::ptrdiff_t>(p),
               body.begin() + static_cast<std::ptrdiff_t>(token_end));
}

// The signature check once more, with the intermediates that context.fetch_intermediates finds
// for the token beside the given ones; false when there is no such source or it finds none.
bool verifies_with_fetched_intermediates(ByteView token, ByteView digest, const TrustRoots& roots,
                                         const TsaClientContext& context) {
  if (!context.fetch_intermediates) return false;
  std::vector<Bytes> fetched = context.fetch_intermediates(token);
  if (fetched.empty()) return false;
  std::vector<Bytes> untrusted = context.untrusted_certificates;
  untrusted.insert(untrusted.end(), std::make_move_iterator(fetched.begin()),
                   std::make_move_iterator(fetched.end()));
  return static_cast<bool>(verify_token_signature(token, digest, roots, untrusted));
}

Result<TsaResponse, ReplyFailure> check_tsa_reply(HttpsOutcome outcome, SentRequest sent,
                                                  const TsaClientContext& context,
                                                  std::string_view response_suffix) {
  if (auto failure = exchange_failure(outcome)) return fail(std::move(*failure));
  context.progress << "[tsa] response: " << outcome.body.size() << " bytes" << response_suffix
                   << "\n"
                   << std::flush;

  auto token = extract_timestamp_token(outcome.body);
  if (!token) return fail(token.error());
  TsaResponse response;
  response.token = std::move(token.value());
  response.query = std::move(sent.query);

  const auto fields = read_token_fields(response.token);
  if (!fields) {
    return fail(fields.error().fault == TokenFault::kMalformed
                    ? "cannot decode token: " + fields.error().detail
                    : std::string("cannot find GeneralizedTime"));
  }
  // A SHA-256 request takes a SHA-256 token only, as it always has; a SHA-512 request a SHA-512
  // token only: a TSA that answers with another algorithm does not stamp what was asked.
  const bool sha256_request = sent.imprint.algorithm == ImprintAlgorithm::kSha256;
  if (sha256_request ? !fields->imprint : !fields->message_imprint) {
    return fail("cannot find imprint");
  }
  response.gen_time = fields->gen_time;
  if (fields->message_imprint->algorithm != sent.imprint.algorithm) {
    return fail("imprint algorithm mismatch: " +
                std::string(imprint_algorithm_name(fields->message_imprint->algorithm)) +
                " for a " + std::string(imprint_algorithm_name(sent.imprint.algorithm)) +
                " request");
  }
  response.imprint = fields->message_imprint->digest;
  if (response.imprint != sent.imprint.digest) return fail("imprint mismatch");
  // RFC 3161 section 2.4.2: the nonce must be the request's, or the reply is not for this request.
  if (fields->nonce != std::to_string(sent.nonce)) return fail("nonce mismatch");
  // A fresh token dated after this machine's clock, beyond its accuracy and five minutes of skew,
  // comes from a TSA whose clock is wrong, or is forged.
  const auto time = read_token_time(response.token);
  if (!time) return fail(std::string("cannot find GeneralizedTime"));
  const auto now = context.clock.now();
  if (!now) {
    return fail("token time " + time->gen_time +
                " is after this machine's clock, which reads earlier than 1970-01-01T00:00:00Z");
  }
  if (is_after_clock(*time, *now)) {
    return fail("token time " + time->gen_time + " is after this machine's clock " +
                utc_seconds_text(*now));
  }
  if (context.token_trust_root) {
    const TrustRoots& roots = *context.token_trust_root;
    std::error_code error;
    if (roots.files.size() == 1 && !std::filesystem::is_regular_file(roots.files.front(), error)) {
      context.progress << "[tsa] WARNING: trust certificate not found: "
                       << roots.files.front().string()
                       << "; the token is stored without a signature check\n"
                       << std::flush;
    } else if (const Status verified = verify_token_signature(
                   response.token, sent.imprint.digest, roots, context.untrusted_certificates);
               !verified && !verifies_with_fetched_intermediates(
                                response.token, sent.imprint.digest, roots, context)) {
      return fail(
          ReplyFailure("token does not verify: " + verified.error(), MissingTrust::kTokenRoot));
    }
  }
  return response;
}

Result<TsaResponse, TsaError> request_tsa_token(std::string_view root_hex,
                                                const TsaClientContext& context) {
  auto root = hex_decode(root_hex);
  if (!root) return tsa_failure("hex: " + root.error());
  if (root->size() != 32) return tsa_failure("root must be 32 bytes");
  return request_tsa_imprint(MessageImprint{ImprintAlgorithm::kSha256, std::move(*root)}, context);
}

Result<TsaResponse, TsaError> request_tsa_imprint(const MessageImprint& imprint,
                                                  const TsaClientContext& context) {
  if (imprint.digest.size() != imprint_length(imprint.algorithm)) {
    return tsa_failure("imprint must be " + std::to_string(imprint_length(imprint.algorithm)) +
                       " bytes");
  }
  if (context.plan != nullptr) return run_tsa_schedule(imprint, *context.plan, context);
  return run_tsa_schedule(imprint, build_time_plan(context.settings), context);
}

}  // namespace qeb
