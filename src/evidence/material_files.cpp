#include "evidence/material_files.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <string_view>

#include "base/file_io.hpp"
#include "base/openssl_handles.hpp"

namespace qeb {
namespace {

// One kind of structure a material file may hold.
struct MaterialKind {
  std::string_view what;       // "certificate", for the refusals
  std::string_view a_what;     // "a certificate"
  std::string_view pem_label;  // the PEM block's label (RFC 7468)
  bool (*is_exact_der)(ByteView der);
};

bool is_certificate_der(ByteView der) { return decode_certificate_der(der) != nullptr; }
bool is_crl_der(ByteView der) { return decode_crl_der(der) != nullptr; }
bool is_ocsp_response_der(ByteView der) { return decode_ocsp_response_der(der) != nullptr; }

constexpr MaterialKind kCertificate = {"certificate", "a certificate", "CERTIFICATE",
                                       is_certificate_der};
constexpr MaterialKind kCrl = {"CRL", "a CRL", "X509 CRL", is_crl_der};
constexpr MaterialKind kOcspResponse = {"OCSP response", "an OCSP response", "OCSP RESPONSE",
                                        is_ocsp_response_der};

// A PEM text (RFC 7468): it holds a pre-encapsulation boundary somewhere.
bool looks_like_pem(std::string_view text) { return text.find("-----BEGIN ") != text.npos; }

// The structures of `kind` in a PEM text, each block decoded by libcrypto's PEM reader and its
// contents held to exact DER; text outside the blocks is ignored, as openssl does.
Result<std::vector<Bytes>> pem_structures(const std::string& text, const MaterialKind& kind) {
  BioPtr input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!input) throw_libcrypto_failure("BIO_new_mem_buf");
  std::vector<Bytes> found;
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    ERR_clear_error();
    const int read = PEM_read_bio(input.get(), &raw_name, &raw_header, &raw_data, &length);
    const OpenSslMemoryPtr<char> name(raw_name);
    const OpenSslMemoryPtr<char> header(raw_header);
    const OpenSslMemoryPtr<unsigned char> data(raw_data);
    if (read != 1) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // The end of the text: no further block begins.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        break;
      }
      if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) throw_libcrypto_failure("PEM_read_bio");
      return fail("a PEM block that cannot be read");
    }
    if (std::string_view(name.get()) != kind.pem_label) {
      return fail("a PEM block \"" + std::string(name.get()) + "\" where " +
                  std::string(kind.a_what) + " (\"" + std::string(kind.pem_label) + "\") belongs");
    }
    // An encrypted block (RFC 1421 headers) holds no material.
    if (header != nullptr && *header != '\0') {
      return fail("a PEM block with headers");
    }
    const ByteView der(data.get(), static_cast<std::size_t>(length));
    if (!kind.is_exact_der(der)) {
      return fail("a PEM block that is not one DER " + std::string(kind.what));
    }
    if (found.size() == kMaxValidationEntries) {
      return fail("more than " + std::to_string(kMaxValidationEntries) + " of them");
    }
    found.emplace_back(der.begin(), der.end());
  }
  if (found.empty()) return fail("no PEM " + std::string(kind.what) + " in it");
  return ok(std::move(found));
}

// The structures of `kind` in the file: the blocks of a PEM text, or the whole file as one DER
// structure.
Result<std::vector<Bytes>> material_structures(const std::filesystem::path& path,
                                               const MaterialKind& kind) {
  auto contents = read_regular_file(path, kMaxMaterialFileBytes);
  if (!contents) return fail(contents.error());
  const std::string& text = contents->bytes;
  if (looks_like_pem(text)) return pem_structures(text, kind);
  const ByteView der = as_bytes(text);
  if (!kind.is_exact_der(der)) {
    return fail("not " + std::string(kind.a_what) + " (neither PEM nor one DER structure)");
  }
  return ok(std::vector<Bytes>{Bytes(der.begin(), der.end())});
}

Result<Bytes> one_structure(const std::filesystem::path& path, const MaterialKind& kind) {
  auto found = material_structures(path, kind);
  if (!found) return fail(found.error());
  if (found->size() != 1) return fail("more than one " + std::string(kind.what) + " in it");
  return ok(std::move(found->front()));
}

}  // namespace

Result<std::vector<Bytes>> read_certificate_file(const std::filesystem::path& path) {
  return material_structures(path, kCertificate);
}

Result<Bytes> read_crl_file(const std::filesystem::path& path) { return one_structure(path, kCrl); }

Result<Bytes> read_ocsp_file(const std::filesystem::path& path) {
  return one_structure(path, kOcspResponse);
}

}  // namespace qeb
