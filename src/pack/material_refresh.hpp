// Filling in or refreshing the long-term validation material of a pack that exists: the "tsa"
// member's "validation" (evidence/validation_material.hpp). That member lies outside what the
// root covers, so the root and the signature stay as they are.
#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "base/file_io.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "evidence/renewal_links.hpp"
#include "evidence/validation_material.hpp"

namespace qeb {

// A pack file read for a refresh, with the time-stamp token its "tsa" member carries.
struct PackWithToken {
  Json pack;
  Bytes token;            // the DER timeStampToken
  FileSnapshot snapshot;  // the file that was read, for replacing it only while it is unchanged
  // The pack already carries material that reads (evidence/validation_material.hpp) and holds a
  // CRL or an OCSP response.
  bool carries_revocation_data = false;
};

// Reads the pack file at `path` as verification reads it: a regular file of valid UTF-8 that
// holds one JSON value (the strict reader with the pack's value limit), version 5 and
// pack_version "5.1", a stored root that is the root of its contents, and a "tsa" member whose
// token passes the checks verification makes before openssl is run (tsa/token_verify.hpp
// check_tsa_token_locally: the token decodes and is bound to the stored root). The error is one
// line without the file's name: the OS error text, "stream did not contain valid UTF-8", "not a
// pack: <why>", "the root does not match the pack's contents", "no time-stamp token to gather
// material for: <the token check's result>".
Result<PackWithToken> read_pack_with_token(const std::filesystem::path& path);

// The text of the pack file (the pretty layout that sealing writes) with the "tsa" member's
// "validation" set to `material`; every other member stays as it is. Fails, and nothing is to be
// written, when the material's JSON is not what read_validation_material accepts ("the material
// would not read back: validation.crls: more than 16 entries") or the root of the result is not
// the pack's stored root.
Result<std::string> pack_text_with_material(Json pack, const ValidationMaterial& material);

// A pack file's text as read for a renewal, with the file it came from.
struct PackFileText {
  std::string text;
  FileSnapshot snapshot;
};

// The bytes of the regular file at `path` as valid UTF-8 text; the error is one line without the
// file's name, as read_pack_with_token gives it.
Result<PackFileText> read_pack_file_text(const std::filesystem::path& path);

// The text of the pack file (the pretty layout that sealing writes) with `link` appended to the
// "tsa" member's "renewals" (made when there is none); every other member stays as it is. Fails,
// and nothing is to be written, when the result's "renewals" would not read back
// (evidence/renewal_links.hpp), or the root of the result is not the pack's stored root.
Result<std::string> pack_text_with_renewal(Json pack, const RenewalLink& link);

}  // namespace qeb
