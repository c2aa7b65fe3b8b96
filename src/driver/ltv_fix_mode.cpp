#include "driver/ltv_fix_mode.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/tsa_choice.hpp"
#include "evidence/gathering.hpp"
#include "evidence/material_files.hpp"
#include "pack/material_refresh.hpp"

namespace qeb {
namespace {

// The files that material came from, in the order gathering numbers it: gathering names a
// refused entry "<option> <index>: <why>", the index counted from 1 in its list.
struct MaterialFiles {
  std::vector<std::string> certificate_files;  // one per certificate of --tsa-chain
  std::vector<std::string> crl_files;
  std::vector<std::string> ocsp_files;
};

// The user's files turned into gathering's sources; the refusals of files that cannot be read or
// hold no material of their kind, one line each ("--crl <file>: <why>").
struct ReadSources {
  GatheringSources sources;
  MaterialFiles files;
  std::vector<std::string> refused;
};

ReadSources read_sources(const ParsedCommandLine& command) {
  ReadSources read;
  const auto refuse = [&read](std::string_view option, const std::string& path,
                              const std::string& why) {
    read.refused.push_back(std::string(option) + " " + display_text(path) + ": " + why);
  };
  if (const std::optional<std::string> chain = command.value(kTsaChainOption)) {
    auto certificates = read_certificate_file(*chain);
    if (!certificates) {
      refuse(kTsaChainOption, *chain, certificates.error());
    } else {
      for (Bytes& certificate : *certificates) {
        read.sources.extra_certificates.push_back(std::move(certificate));
        read.files.certificate_files.push_back(*chain);
      }
    }
  }
  for (const std::string& path : command.values(kCrlOption)) {
    auto crl = read_crl_file(path);
    if (!crl) {
      refuse(kCrlOption, path, crl.error());
      continue;
    }
    read.sources.crl_files.push_back(std::move(crl.value()));
    read.files.crl_files.push_back(path);
  }
  for (const std::string& path : command.values(kOcspOption)) {
    auto response = read_ocsp_file(path);
    if (!response) {
      refuse(kOcspOption, path, response.error());
      continue;
    }
    read.sources.ocsp_files.push_back(std::move(response.value()));
    read.files.ocsp_files.push_back(path);
  }
  // Files given: they are the only source, and nothing is fetched.
  read.sources.use_network =
      !command.has(kTsaChainOption) && !command.has(kCrlOption) && !command.has(kOcspOption);
  return read;
}

// Gathering's refusal of an entry "<option> <index>: <why>" with the index replaced by the file
// it came from; any other line as it is.
std::string refusal_naming_file(const std::string& line, const MaterialFiles& files) {
  const auto space = line.find(' ');
  const auto colon = line.find(": ");
  if (space == std::string::npos || colon == std::string::npos || colon < space) return line;
  const std::string option = line.substr(0, space);
  const auto index = whole_number(line.substr(space + 1, colon - space - 1), {1, 1U << 20});
  const std::vector<std::string>* list = option == kTsaChainOption ? &files.certificate_files
                                         : option == kCrlOption    ? &files.crl_files
                                         : option == kOcspOption   ? &files.ocsp_files
                                                                   : nullptr;
  if (!index || list == nullptr || *index > list->size()) return line;
  std::string named = option + " " + display_text((*list)[*index - 1]);
  if (list == &files.certificate_files) {
    named += " (certificate " + std::to_string(*index) + ")";
  }
  return named + line.substr(colon);
}

void print_summary(ModeIo& io, const std::string& pack_path, const GatheredMaterial& gathered) {
  const ValidationMaterial& material = gathered.material;
  io.out << "certificates: " << material.certificates.size() << "\n"
         << "crls:         " << material.crls.size() << "\n"
         << "ocsp:         " << material.ocsp.size() << "\n"
         << "gathered_at:  " << material.gathered_at.value_or("-") << "\n"
         << "missing:      " << gathered.missing.size() << "\n"
         << "PACK UPDATED: " << display_text(pack_path) << "\n";
}

}  // namespace

int run_ltv_fix_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const auto tsa = read_tsa_options(command, settings, TsaOptionScope::kTrustRoots);
  if (!tsa) return option_error(io, tsa.error());
  const std::string& pack_path = command.positionals().at(0);
  const std::string shown_pack = display_text(pack_path);

  const auto pack = read_pack_with_token(pack_path);
  if (!pack) return stop_run(io, "cannot read pack " + shown_pack + ": " + pack.error());
  // Once a later link vouches for the token's material, its renewal digest covers that material:
  // replacing it would break the chain.
  if (const Json* tsa = json_member(pack->pack, "tsa"); tsa && json_member(*tsa, "renewals")) {
    return stop_run(io, "pack " + shown_pack +
                            " left unchanged: it has renewals, which cover the validation "
                            "material of its time-stamp");
  }
  // The pack's place is settled before anything is gathered: no fetch for a pack that cannot be
  // replaced.
  const auto target = check_output_path(pack_path);
  if (!target) return stop_run(io, "cannot write pack file " + shown_pack + ": " + target.error());

  ReadSources read = read_sources(command);
  const auto refuse_run = [&io, &shown_pack](const std::vector<std::string>& refused) {
    for (const std::string& line : refused) {
      io.err << "qeb_pack_v5: refused " << escape_control_characters(line) << "\n";
    }
    return stop_run(io, "pack " + shown_pack +
                            " left unchanged: " + std::to_string(refused.size()) + " refused");
  };
  if (!read.refused.empty()) return refuse_run(read.refused);

  const auto now = context.clock.now();
  if (!now) return stop_run(io, kClockBeforeEpoch);
  const auto now_seconds = static_cast<long long>(*now / 1'000'000'000U);
  const auto gathered = gather_validation_material(pack->token, trust_roots_for(*tsa, settings),
                                                   read.sources, now_seconds);
  if (!gathered) {
    return stop_run(
        io, "cannot gather validation material for " + shown_pack + ": " + gathered.error());
  }
  if (!gathered->refused.empty()) {
    std::vector<std::string> refused;
    for (const std::string& line : gathered->refused) {
      refused.push_back(refusal_naming_file(line, read.files));
    }
    return refuse_run(refused);
  }

  const auto warn_missing = [&io, &gathered] {
    for (const std::string& line : gathered->missing) {
      io.err << "qeb_pack_v5: warning: validation material incomplete: "
             << escape_control_characters(line) << "\n";
    }
  };
  // Revocation data once gathered is evidence that a later gathering may no longer find (a CRL
  // service that is gone): incomplete material never replaces material that holds some.
  if (!gathered->missing.empty() && pack->carries_revocation_data) {
    warn_missing();
    io.err << "qeb_pack_v5: pack " << shown_pack
           << " left unchanged: the material gathered now is incomplete and the pack's earlier "
              "revocation data is kept\n";
    return kExitFailure;
  }

  const auto text = pack_text_with_material(pack->pack, gathered->material);
  if (!text) return stop_run(io, "cannot write pack file " + shown_pack + ": " + text.error());
  const auto replaced = replace_file_atomically_if_unchanged(pack_path, as_bytes(*text),
                                                             FileAccess::kDefault, pack->snapshot);
  if (!replaced) {
    return stop_run(io, "cannot write pack file " + shown_pack + ": " + replaced.error());
  }
  if (*replaced == ReplaceOutcome::kFileChanged) {
    return stop_run(io, "cannot write pack file " + shown_pack +
                            ": it changed while its validation material was gathered");
  }
  io.err << "qeb_pack_v5: replacing existing pack " << escape_control_characters(pack_path) << "\n";
  warn_missing();
  print_summary(io, pack_path, *gathered);
  return kExitOk;
}

}  // namespace qeb
