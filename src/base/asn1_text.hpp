// ASN.1 values of libcrypto as the program writes them.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

namespace qeb {

// "YYYY-MM-DDThh:mm:ssZ" of a UTCTime or GeneralizedTime, converted to UTC by libcrypto, which
// also checks the calendar fields; fractions of a second are dropped. Nothing for an invalid
// time.
std::optional<std::string> asn1_time_utc_text(const ASN1_TIME* time);

// Seconds since the epoch of an ASN.1 time, as asn1_time_utc_text reads it.
std::optional<long long> asn1_time_epoch_seconds(const ASN1_TIME* time);

// A GeneralizedTime "YYYYMMDDhhmmss[.f...]Z" as "YYYY-MM-DDThh:mm:ss[.f...]Z", keeping the
// fraction of a second as the issuer wrote it; nothing for any other shape.
std::optional<std::string> generalized_time_exact_text(const ASN1_GENERALIZEDTIME* time);

// A distinguished name in the RFC 2253 form ("CN=...,O=..."). An allocation failure throws
// InternalError.
std::string x509_name_rfc2253(const X509_NAME* name);

// The decimal text of an INTEGER of any size; nothing when there is none.
std::optional<std::string> asn1_integer_decimal(const ASN1_INTEGER* integer);

// The dotted-decimal text of an OBJECT IDENTIFIER ("1.2.3.4.1") of any length; empty when
// libcrypto cannot write it.
std::string asn1_object_dotted(const ASN1_OBJECT* object);

}  // namespace qeb
