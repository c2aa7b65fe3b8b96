/*
 * Turns libcrypto's times, names, integers and object identifiers into text or numbers. The time
 * functions all pass through asn1_time_fields, which turns away a null or malformed time before
 * anything is formatted. Values that are absent or cannot be read give an empty result, while
 * failures in printing a name or converting an integer go to throw_libcrypto_failure.
 */
#include "base/asn1_text.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/openssl_handles.hpp"

namespace qeb {
namespace {

std::optional<std::tm> asn1_time_fields(const ASN1_TIME* time) {
  std::tm fields{};
  // ASN1_TIME_to_tm takes a null time to mean the current time, so null must be caught first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) {
    // A failed parse can leave entries in the thread's OpenSSL error queue, where a later,
    // unrelated failure would pick them up.
    ERR_clear_error();
    return std::nullopt;
  }
  return fields;
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> asn1_time_utc_text(const ASN1_TIME* time) {
  const auto fields = asn1_time_fields(time);
  if (!fields) return std::nullopt;
  char text[96];  // room for any int, though a GeneralizedTime year has four digits
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields->tm_year + 1900,
                fields->tm_mon + 1, fields->tm_mday, fields->tm_hour, fields->tm_min,
                fields->tm_sec);
  return std::string(text);
}

std::optional<long long> asn1_time_epoch_seconds(const ASN1_TIME* time) {
  auto fields = asn1_time_fields(time);
  if (!fields) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. It may also
  // normalize the struct, so fields is not const.
  return static_cast<long long>(::timegm(&*fields));
}

std::optional<std::string> generalized_time_exact_text(const ASN1_GENERALIZEDTIME* time) {
  // ASN1_TIME and ASN1_GENERALIZEDTIME are the same struct, so the type is checked at run time: a
  // UTCTime has a two-digit year, which would shift every slice below.
  if (time == nullptr || time->type != V_ASN1_GENERALIZEDTIME || !asn1_time_fields(time)) {
    return std::nullopt;
  }
  const std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                             static_cast<std::size_t>(ASN1_STRING_length(time)));
  // libcrypto has checked the calendar; here only the shape DER gives it is accepted.
  if (raw.size() < 15 || raw.back() != 'Z' || !all_digits(raw.substr(0, 14))) return std::nullopt;
  // What stands between the 14 digits and the Z: "20240131235959.25Z" has 18 characters, so three
  // are taken, ".25". With 15 characters the fraction is empty.
  std::string fraction(raw.substr(14, raw.size() - 15));
  if (!fraction.empty() && (fraction[0] != '.' || fraction.size() < 2 ||
                            !all_digits(std::string_view(fraction).substr(1)))) {
    return std::nullopt;
  }
  return std::string(raw.substr(0, 4)) + "-" + std::string(raw.substr(4, 2)) + "-" +
         std::string(raw.substr(6, 2)) + "T" + std::string(raw.substr(8, 2)) + ":" +
         std::string(raw.substr(10, 2)) + ":" + std::string(raw.substr(12, 2)) + fraction + "Z";
}

std::string x509_name_rfc2253(const X509_NAME* name) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    throw_libcrypto_failure("printing a certificate name");
  }
  // BIO_get_mem_data points into the BIO's own memory, so the bytes are copied out before bio is
  // destroyed.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::optional<std::string> asn1_integer_decimal(const ASN1_INTEGER* integer) {
  if (integer == nullptr) return std::nullopt;
  BignumPtr number(ASN1_INTEGER_to_BN(integer, nullptr));
  if (!number) throw_libcrypto_failure("INTEGER to decimal");
  const OpenSslMemoryPtr<char> text(BN_bn2dec(number.get()));
  if (!text) throw_libcrypto_failure("INTEGER to decimal");
  return std::string(text.get());
}

std::string asn1_object_dotted(const ASN1_OBJECT* object) {
  // OBJ_obj2txt gives the length the whole text needs, whatever room it was given: an OID of any
  // number of arcs, and arcs of any size, is written whole.
  const int length = OBJ_obj2txt(nullptr, 0, object, 1);
  if (length <= 0) {
    ERR_clear_error();
    return std::string();
  }
  // One byte more for the terminating NUL that OBJ_obj2txt writes; the resize below drops it.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  if (OBJ_obj2txt(text.data(), length + 1, object, 1) != length) {
    ERR_clear_error();
    return std::string();
  }
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace qeb
