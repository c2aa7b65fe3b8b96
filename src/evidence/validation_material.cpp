/*
 * Turns the JSON form of validation material into lists of DER byte strings and back. Reading
 * walks three arrays in turn, takes each entry from base64 to bytes, and keeps the bytes only if
 * libcrypto decodes them as the expected kind and re-encodes them identically. The decoded object
 * serves as a check and is then dropped, so the result holds plain bytes. The first bad entry
 * fails the whole read with a one-line message naming its place, while libcrypto failures that
 * aren't the input's fault go to throw_libcrypto_failure instead.
 */
#include "evidence/validation_material.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/asn1_text.hpp"
#include "base/base64.hpp"
#include "base/json_text.hpp"

namespace qeb {
namespace {

// libcrypto's d2i decoders may accept BER forms that DER forbids; a structure counts only when
// its re-encoding gives back exactly the bytes that were read, and those are the whole input.
template <typename Handle, typename Decode, typename Encode>
Handle decode_exact(ByteView der, Decode decode, Encode encode) {
  if (der.empty() || der.size() > kMaxValidationEntryBytes) return Handle();
  // Emptied first so that errors found in the queue after a failed decode come from this decode
  // and not from earlier work.
  ERR_clear_error();
  const unsigned char* cursor = der.data();
  Handle decoded(decode(nullptr, &cursor, static_cast<long>(der.size())));
  if (!decoded) {
    if (is_allocation_failure()) {
      throw_libcrypto_failure("decoding validation material");
    }
    // Unparsable input is an ordinary outcome here, so its errors must not linger for a later
    // libcrypto caller to find.
    ERR_clear_error();
    return Handle();
  }
  // The decoder moves the cursor past what it consumed; stopping short of the end means bytes
  // trail the structure.
  if (cursor != der.data() + der.size()) return Handle();
  // Given a null pointer, the i2d function allocates the buffer itself; `owned` then releases it
  // on every return path.
  unsigned char* encoded = nullptr;
  const int length = encode(decoded.get(), &encoded);
  if (length <= 0) throw_libcrypto_failure("encoding validation material");
  const OpenSslMemoryPtr<unsigned char> owned(encoded);
  if (static_cast<std::size_t>(length) != der.size() ||
      !std::equal(der.begin(), der.end(), encoded)) {
    return Handle();
  }
  return decoded;
}

// "YYYY-MM-DDThh:mm:ssZ" naming a real instant: the shape here, the calendar by libcrypto.
bool is_utc_seconds_text(const std::string& text) {
  // A 'd' stands for a digit and any other character for itself.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  const std::string compact = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) +
                              text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2) + "Z";
  const std::unique_ptr<ASN1_GENERALIZEDTIME,
                        OpenSslDeleter<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>>
      time(ASN1_GENERALIZEDTIME_new());
  if (!time) throw_libcrypto_failure("a time");
  if (ASN1_GENERALIZEDTIME_set_string(time.get(), compact.c_str()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Comparing the text read back with the input catches a time that libcrypto would accept but
  // render differently. For "2024-02-30T00:00:00Z" the shape passes and the compact form is
  // "20240230000000Z", so the refusal has to come from the calendar check.
  const auto read_back = asn1_time_utc_text(time.get());
  return read_back && *read_back == text;
}

enum class EntryKind { kCertificate, kCrl, kOcsp };

struct ArrayMember {
  const char* name;
  EntryKind kind;
  const char* refusal;  // the text after "validation.<name>[i]: " for bytes of another kind
};

// The order must match `targets` in read_validation_material, which pairs the two by index.
constexpr ArrayMember kArrays[] = {
    {"certificates", EntryKind::kCertificate, "not a DER certificate"},
    {"crls", EntryKind::kCrl, "not a DER CRL"},
    {"ocsp", EntryKind::kOcsp, "not a DER OCSP response"},
};

bool decodes_as(EntryKind kind, ByteView der) {
  switch (kind) {
    case EntryKind::kCertificate:
      return decode_certificate_der(der) != nullptr;
    case EntryKind::kCrl:
      return decode_crl_der(der) != nullptr;
    case EntryKind::kOcsp:
      return decode_ocsp_response_der(der) != nullptr;
  }
  return false;
}

// Most base64 characters that decode to kMaxValidationEntryBytes bytes.
constexpr std::size_t kMaxEntryTextLength = (kMaxValidationEntryBytes + 2) / 3 * 4;

// An absent member gives an empty list, not an error. Entries keep their order in the array.
Result<std::vector<Bytes>> read_entries(const Json& object, const ArrayMember& member) {
  std::vector<Bytes> entries;
  const Json* array = json_member(object, member.name);
  if (array == nullptr) return entries;
  const std::string where = std::string("validation.") + member.name;
  if (!array->is_array()) return fail(where + ": not an array");
  if (array->size() > kMaxValidationEntries) {
    return fail(where + ": more than " + std::to_string(kMaxValidationEntries) + " entries");
  }
  for (std::size_t i = 0; i < array->size(); ++i) {
    const std::string entry = where + "[" + std::to_string(i) + "]: ";
    const Json& text = (*array)[i];
    if (!text.is_string()) return fail(entry + "not a string");
    const auto& encoded = text.get_ref<const std::string&>();
    // Checked on the text, before decoding, so that an oversized string is never expanded.
    if (encoded.size() > kMaxEntryTextLength) {
      return fail(entry + "larger than " + std::to_string(kMaxValidationEntryBytes) + " bytes");
    }
    auto der = base64_decode(encoded);
    if (!der) return fail(entry + "not base64");
    // The text limit rounds up to whole groups of four characters, so it can let through up to two
    // bytes too many. With a limit of 10 bytes, 16 characters would pass and could decode to 12.
    if (der->size() > kMaxValidationEntryBytes) {
      return fail(entry + "larger than " + std::to_string(kMaxValidationEntryBytes) + " bytes");
    }
    if (!decodes_as(member.kind, *der)) return fail(entry + member.refusal);
    // Duplicates are found by comparing decoded bytes, within this array only; the message gives
    // the index of the first occurrence.
    const auto earlier = std::find(entries.begin(), entries.end(), *der);
    if (earlier != entries.end()) {
      return fail(entry + "repeats entry " + std::to_string(earlier - entries.begin()));
    }
    entries.push_back(std::move(*der));
  }
  return entries;
}

Json entries_json(const std::vector<Bytes>& entries) {
  Json array = Json::array();
  for (const Bytes& der : entries) array.push_back(base64_encode(der));
  return array;
}

}  // namespace

X509Ptr decode_certificate_der(ByteView der) {
  return decode_exact<X509Ptr>(der, d2i_X509, i2d_X509);
}

X509CrlPtr decode_crl_der(ByteView der) {
  return decode_exact<X509CrlPtr>(der, d2i_X509_CRL, i2d_X509_CRL);
}

OcspResponsePtr decode_ocsp_response_der(ByteView der) {
  return decode_exact<OcspResponsePtr>(der, d2i_OCSP_RESPONSE, i2d_OCSP_RESPONSE);
}

Result<ValidationMaterial> read_validation_material(const Json& value) {
  if (!value.is_object()) return fail("validation: not an object");
  ValidationMaterial material;
  // Parallel to kArrays: the entries read under kArrays[i] are moved into *targets[i].
  std::vector<Bytes>* targets[] = {&material.certificates, &material.crls, &material.ocsp};
  for (std::size_t i = 0; i < std::size(kArrays); ++i) {
    auto entries = read_entries(value, kArrays[i]);
    if (!entries) return fail(std::move(entries).error());
    *targets[i] = std::move(*entries);
  }
  if (const Json* gathered_at = json_member(value, "gathered_at")) {
    if (!gathered_at->is_string() ||
        !is_utc_seconds_text(gathered_at->get_ref<const std::string&>())) {
      return fail("validation.gathered_at: not a time of the form YYYY-MM-DDThh:mm:ssZ");
    }
    material.gathered_at = gathered_at->get<std::string>();
  }
  return material;
}

// The three arrays are written even when empty, but gathered_at only when set. Nothing is checked
// here, so material built by hand can yield JSON that read_validation_material refuses, for
// instance with a repeated entry.
Json validation_material_json(const ValidationMaterial& material) {
  Json value = Json::object();
  value["certificates"] = entries_json(material.certificates);
  value["crls"] = entries_json(material.crls);
  value["ocsp"] = entries_json(material.ocsp);
  if (material.gathered_at) value["gathered_at"] = *material.gathered_at;
  return value;
}

}  // namespace qeb
