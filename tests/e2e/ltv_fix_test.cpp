// --ltv-fix through the program: the validation material of a pack's time-stamp token filled in
// from files on a machine without network (CRLs and OCSP responses made by the openssl command-line
// program under the revocation test PKI), refused material and unreadable files that leave the
// pack byte for byte as it was, the pack's path handled as sealing handles its output, and the
// material fetched from a loopback revocation server when no file is given. The packs are read
// back with Python's json and checked with --verify.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/fault_support.hpp"
#include "support/loopback_revocation.hpp"
#include "support/loopback_tsa.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

// Python's reading of a pack: the SHA-256 of each decoded entry of the "tsa" member's
// "validation" arrays, its "gathered_at", and the pack without "validation" (sorted keys), which
// must not change.
constexpr const char* kReadMaterial = R"(
import base64, hashlib, json, sys
pack = json.load(open(sys.argv[1]))
material = pack["tsa"].pop("validation", None)
out = {"rest": json.dumps(pack, sort_keys=True)}
if material is not None:
    for name in ("certificates", "crls", "ocsp"):
        out[name] = [hashlib.sha256(base64.b64decode(e, validate=True)).hexdigest()
                     for e in material[name]]
    out["gathered_at"] = material.get("gathered_at")
print(json.dumps(out))
)";

std::string file_sha256(const std::filesystem::path& path) {
  return python_sha256(read_file(path));
}

struct RefusalCase {
  const char* name;
  std::vector<std::string>
      arguments;        // "{pki}/" stands for the PKI folder, "{dir}/" for the test's
  std::string refused;  // the start of the refusal line after "qeb_pack_v5: refused "
};

std::vector<std::string> placed(std::vector<std::string> arguments,
                                const std::filesystem::path& pki_dir,
                                const std::filesystem::path& dir) {
  for (std::string& argument : arguments) {
    for (const auto& [mark, folder] : {std::pair{"{pki}", pki_dir}, std::pair{"{dir}", dir}}) {
      if (const auto at = argument.find(mark); at != std::string::npos) {
        argument.replace(at, 5, folder.string());
      }
    }
  }
  return arguments;
}

class LtvFix : public ::testing::Test {
 protected:
  // One revocation PKI for the suite, pointing at a port where nothing listens: these runs never
  // fetch. Its OCSP responses are made here with the openssl command-line program.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    const std::filesystem::path& pki = pki_dir_->path();
    testing::make_test_pki(pki);
    testing::make_revocation_pki(pki, "http://127.0.0.1:1");
    const auto run_openssl = [&pki](const std::vector<std::string>& arguments) {
      const ProcessResult made = openssl(pki, arguments);
      ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    };
    run_openssl({"ocsp", "-issuer", "tsa-intermediate.pem", "-cert", "tsa-int-good.pem",
                 "-no_nonce", "-reqout", "good.ocspreq"});
    for (const auto& [responder, file] : std::vector<std::pair<std::string, std::string>>{
             {"ocsp-responder", "good.ocsp"}, {"ocsp-not-delegated", "nd.ocsp"}}) {
      run_openssl({"ocsp", "-index", "intermediate-ca/index.txt", "-CA", "tsa-intermediate.pem",
                   "-rsigner", responder + ".pem", "-rkey", responder + ".key", "-reqin",
                   "good.ocspreq", "-respout", file, "-ndays", "7"});
    }
    run_openssl({"crl", "-inform", "DER", "-in", "revocation/crl/intermediate.crl", "-out",
                 "intermediate-crl.pem"});
    run_openssl({"x509", "-in", "tsa-int-good.pem", "-outform", "DER", "-out", "tsa-int-good.der"});
    run_openssl(
        {"x509", "-in", "tsa-intermediate.pem", "-outform", "DER", "-out", "tsa-intermediate.der"});
  }
  static void TearDownTestSuite() {
    delete pki_dir_;
    pki_dir_ = nullptr;
  }
  static std::filesystem::path pki(const std::string& name) { return pki_dir_->path() / name; }

  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    write_file(dir_ / "content.bin", "evidence for decades");
  }

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    options.time_limit = kRunTimeLimit;
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, std::move(options));
  }

  // --ltv-fix on `pack` with the revocation PKI's root as the trust anchor, and `more`.
  ProcessResult ltv_fix(const std::string& pack, const std::vector<std::string>& more,
                        ProcessOptions options = {}) {
    std::vector<std::string> arguments = {"--ltv-fix", pack, "--tsa-root", pki("tsa-root.pem")};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments, std::move(options));
  }

  ProcessResult verify(const std::string& pack) {
    return run({"--verify", pack, "--tsa-root", pki("tsa-root.pem")});
  }

  nlohmann::json read_material(const std::string& pack) {
    const ProcessResult read = run_in(dir_.path(), "python3", {"-c", kReadMaterial, pack});
    EXPECT_EQ(read.exit_status, 0) << read.standard_error;
    return nlohmann::json::parse(read.standard_output);
  }

  // A pack sealed without a time-stamp, then given a token over its root by the revocation PKI's
  // signer `signer` at kRevocationGenTime, carrying the intermediate and the root.
  std::string pack_with_token(const std::string& id, const std::string& signer = "tsa-int-good") {
    EXPECT_EQ(run({"content.bin", "prof", id, "--key", "key.json", "--no-tsa"}).exit_status, 0);
    std::string name = id + "_v5_pack.json";
    auto pack = read_json(dir_ / name);
    const std::string root = pack["root"];
    Sha256Digest digest{};
    const Bytes root_bytes = hex_decode(root).value();
    std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
    const Bytes query = build_timestamp_request(digest, 0x0123456789ABCDEFu);
    const Bytes token = testing::token_with_gen_time(
        testing::intermediate_signer(pki_dir_->path(), signer), query, testing::kRevocationGenTime);
    pack["tsa"] =
        obtained_tsa_member(root, std::string(as_text(query)), std::string(as_text(token)));
    write_file(dir_ / name, pack.dump(2));
    return name;
  }

  void expect_refusals(const std::vector<RefusalCase>& cases);

  static TempDir* pki_dir_;
  TempDir dir_;
};

TempDir* LtvFix::pki_dir_ = nullptr;

struct FromFilesCase {
  const char* name;
  std::vector<std::string> files;  // option, file of the PKI folder, option, ...
  std::vector<std::string> crls;   // the PKI's files whose DER the material's "crls" holds
  std::vector<std::string> ocsp;
  std::size_t missing;  // warning lines: certificates still without revocation data
};

// Filled in from files alone: the material holds the chain below the root and exactly the data
// given (PEM stored as its DER), the pack keeps every other member and its root, it verifies, and
// what is still missing is said as a warning while the run succeeds.
TEST_F(LtvFix, FillsInMaterialFromFilesOffline) {
  const FromFilesCase cases[] = {
      {"TwoDerCrls",
       {"--crl", "revocation/crl/intermediate.crl", "--crl", "revocation/crl/root.crl"},
       {"revocation/crl/intermediate.crl", "revocation/crl/root.crl"},
       {},
       0},
      {"PemCrlAndOcsp",
       // The OCSP response decides for the signer: its issuer's CRL, good as it is, is not stored.
       {"--crl", "intermediate-crl.pem", "--ocsp", "good.ocsp", "--crl", "revocation/crl/root.crl"},
       {"revocation/crl/root.crl"},
       {"good.ocsp"},
       0},
      {"OcspOnlyLeavesTheIntermediateMissing", {"--ocsp", "good.ocsp"}, {}, {"good.ocsp"}, 1},
  };
  for (const FromFilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pack = pack_with_token(c.name);
    const nlohmann::json before = read_material(pack);
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      arguments.push_back(i % 2 == 0 ? c.files[i] : pki(c.files[i]).string());
    }
    const ProcessResult fixed = ltv_fix(pack, arguments);
    ASSERT_EQ(fixed.exit_status, 0) << fixed.standard_error;
    const nlohmann::json after = read_material(pack);
    EXPECT_EQ(after["rest"], before["rest"]);  // root, signature, token: all as they were
    EXPECT_EQ(after["certificates"], nlohmann::json({file_sha256(pki("tsa-int-good.der")),
                                                     file_sha256(pki("tsa-intermediate.der"))}));
    nlohmann::json crls = nlohmann::json::array();
    for (const std::string& file : c.crls) crls.push_back(file_sha256(pki(file)));
    EXPECT_EQ(after["crls"], crls);
    nlohmann::json ocsp = nlohmann::json::array();
    for (const std::string& file : c.ocsp) ocsp.push_back(file_sha256(pki(file)));
    EXPECT_EQ(after["ocsp"], ocsp);
    const std::string gathered_at = after["gathered_at"];
    EXPECT_TRUE(std::regex_match(gathered_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    const std::string counts =
        "certificates: 2\ncrls:         " + std::to_string(c.crls.size()) +
        "\nocsp:         " + std::to_string(c.ocsp.size()) + "\ngathered_at:  " + gathered_at +
        "\nmissing:      " + std::to_string(c.missing) + "\nPACK UPDATED: " + pack + "\n";
    EXPECT_EQ(fixed.standard_output, counts);
    const std::vector<std::string> errors = lines(fixed.standard_error);
    ASSERT_EQ(errors.size(), 1 + c.missing) << fixed.standard_error;
    EXPECT_EQ(errors[0], "qeb_pack_v5: replacing existing pack " + pack);
    for (std::size_t i = 1; i < errors.size(); ++i) {
      EXPECT_TRUE(errors[i].starts_with("qeb_pack_v5: warning: validation material incomplete: "))
          << errors[i];
    }
    // The pack file is what the pack writer writes, and Python recomputes the stored root.
    const nlohmann::json described = describe_pack(dir_ / pack);
    EXPECT_EQ(described["root"], read_json(dir_ / pack)["root"]);
    const ProcessResult verified = verify(pack);
    EXPECT_EQ(verified.exit_status, 0) << verified.standard_output << verified.standard_error;
    EXPECT_TRUE(verified.standard_output.starts_with("PACK VERIFIED\n"));
  }
}

// A second run replaces the material of the first: a refresh, not an addition.
TEST_F(LtvFix, RefreshReplacesEarlierMaterial) {
  const std::string pack = pack_with_token("again");
  ASSERT_EQ(ltv_fix(pack, {"--ocsp", pki("good.ocsp")}).exit_status, 0);
  const ProcessResult refreshed = ltv_fix(pack, {"--crl", pki("revocation/crl/intermediate.crl"),
                                                 "--crl", pki("revocation/crl/root.crl")});
  ASSERT_EQ(refreshed.exit_status, 0) << refreshed.standard_error;
  const nlohmann::json material = read_material(pack);
  EXPECT_EQ(material["ocsp"], nlohmann::json::array());
  EXPECT_EQ(material["crls"].size(), 2u);
}

// Incomplete material never replaces earlier material that holds revocation data: the run ends
// with status 1 and the pack stays as it was; complete material replaces it.
TEST_F(LtvFix, IncompleteMaterialKeepsEarlierRevocationData) {
  const std::string pack = pack_with_token("kept");
  ASSERT_EQ(ltv_fix(pack, {"--crl", pki("revocation/crl/intermediate.crl"), "--crl",
                           pki("revocation/crl/root.crl")})
                .exit_status,
            0);
  const std::string before = read_file(dir_ / pack);
  const ProcessResult incomplete = ltv_fix(pack, {"--ocsp", pki("good.ocsp")});
  EXPECT_EQ(incomplete.exit_status, 1) << incomplete.standard_error;
  EXPECT_EQ(incomplete.standard_output, "");
  const std::vector<std::string> errors = lines(incomplete.standard_error);
  ASSERT_EQ(errors.size(), 2u) << incomplete.standard_error;
  EXPECT_TRUE(errors[0].starts_with("qeb_pack_v5: warning: validation material incomplete: "));
  EXPECT_EQ(errors[1], "qeb_pack_v5: pack " + pack +
                           " left unchanged: the material gathered now is incomplete and the "
                           "pack's earlier revocation data is kept");
  EXPECT_EQ(read_file(dir_ / pack), before);

  const ProcessResult complete =
      ltv_fix(pack, {"--ocsp", pki("good.ocsp"), "--crl", pki("revocation/crl/root.crl")});
  EXPECT_EQ(complete.exit_status, 0) << complete.standard_error;
  EXPECT_EQ(read_material(pack)["ocsp"].size(), 1u);
}

// Runs each refusal case on a pack that carries earlier material: status 101, one line naming the
// refused file, the pack byte for byte as it was and nothing left beside it.
void LtvFix::expect_refusals(const std::vector<RefusalCase>& cases) {
  const std::string pack = pack_with_token("refusals");
  auto document = read_json(dir_ / pack);
  document["tsa"]["validation"] = {{"certificates", nlohmann::json::array()},
                                   {"crls", nlohmann::json::array()},
                                   {"gathered_at", "2025-07-01T00:00:00Z"},
                                   {"ocsp", nlohmann::json::array()}};
  write_file(dir_ / pack, document.dump(2));
  const auto expected = snapshot(dir_.path());
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult refused = ltv_fix(pack, placed(c.arguments, pki_dir_->path(), dir_.path()));
    EXPECT_EQ(refused.exit_status, 101) << refused.standard_error;
    EXPECT_EQ(refused.standard_output, "");
    const std::vector<std::string> errors = lines(refused.standard_error);
    ASSERT_EQ(errors.size(), 2u) << refused.standard_error;
    const std::string line = placed({c.refused}, pki_dir_->path(), dir_.path()).front();
    EXPECT_TRUE(errors[0].starts_with("qeb_pack_v5: refused " + line)) << errors[0];
    EXPECT_EQ(errors[1], "qeb_pack_v5: pack " + pack + " left unchanged: 1 refused");
    EXPECT_EQ(snapshot(dir_.path()), expected);
  }
}

// Material that is not of this token's chain is refused by the gathering.
TEST_F(LtvFix, MaterialOfAnotherChainLeavesThePackUnchanged) {
  expect_refusals({
      {"CrlOfAnotherIssuer",
       {"--crl", "{pki}/revocation/crl/other-ca.crl"},
       "--crl {pki}/revocation/crl/other-ca.crl: "},
      {"OcspOfANonDelegatedResponder", {"--ocsp", "{pki}/nd.ocsp"}, "--ocsp {pki}/nd.ocsp: "},
      {"CertificateNotOfThisChain",
       {"--tsa-chain", "{pki}/other-ca.pem"},
       "--tsa-chain {pki}/other-ca.pem (certificate 1): "},
  });
}

// Files that cannot be read or hold no material of their kind are refused before anything is
// gathered.
TEST_F(LtvFix, FilesWithoutMaterialLeaveThePackUnchanged) {
  write_file(dir_ / "garbage.crl", "this is no CRL\n");
  const std::string crl = read_file(pki("revocation/crl/intermediate.crl"));
  write_file(dir_ / "truncated.crl", crl.substr(0, crl.size() - 7));
  write_file(dir_ / "two.pem",
             read_file(pki("intermediate-crl.pem")) + read_file(pki("intermediate-crl.pem")));
  write_file(dir_ / "key-block.pem", read_file(pki("other-ca.key")));
  write_file(dir_ / "huge.ocsp", std::string(std::size_t{3} << 20, '\x30'));
  expect_refusals({
      {"GarbageCrl",
       {"--crl", "{dir}/garbage.crl"},
       "--crl {dir}/garbage.crl: not a CRL (neither PEM nor one DER structure)"},
      {"TruncatedCrl",
       {"--crl", "{dir}/truncated.crl"},
       "--crl {dir}/truncated.crl: not a CRL (neither PEM nor one DER structure)"},
      {"CrlAsOcsp",
       {"--ocsp", "{pki}/revocation/crl/root.crl"},
       "--ocsp {pki}/revocation/crl/root.crl: not an OCSP response"},
      {"TwoCrlsInOneFile", {"--crl", "{dir}/two.pem"}, "--crl {dir}/two.pem: more than one CRL"},
      {"KeyWhereACertificateBelongs",
       {"--tsa-chain", "{dir}/key-block.pem"},
       "--tsa-chain {dir}/key-block.pem: a PEM block"},
      {"MissingFile",
       {"--crl", "{dir}/absent.crl"},
       "--crl {dir}/absent.crl: No such file or directory (os error 2)"},
      {"DirectoryAsFile", {"--ocsp", "{dir}/"}, "--ocsp {dir}/: Is a directory"},
      {"DeviceAsFile", {"--crl", "/dev/zero"}, "--crl /dev/zero: not a regular file"},
      {"HugeFile", {"--ocsp", "{dir}/huge.ocsp"}, "--ocsp {dir}/huge.ocsp: larger than "},
      {"GoodFileBesideABadOne",
       {"--crl", "{pki}/revocation/crl/root.crl", "--crl", "{dir}/absent.crl"},
       "--crl {dir}/absent.crl: "},
  });
}

// Each of several refused files gets its line.
TEST_F(LtvFix, EveryRefusedFileIsNamed) {
  const std::string pack = pack_with_token("several");
  const std::string before = read_file(dir_ / pack);
  const ProcessResult refused = ltv_fix(pack, {"--crl", "absent.crl", "--ocsp", "content.bin"});
  EXPECT_EQ(refused.exit_status, 101);
  EXPECT_EQ(
      lines(refused.standard_error),
      (std::vector<std::string>{
          "qeb_pack_v5: refused --crl absent.crl: No such file or directory (os error 2)",
          "qeb_pack_v5: refused --ocsp content.bin: not an OCSP response (neither PEM nor one "
          "DER structure)",
          "qeb_pack_v5: pack " + pack + " left unchanged: 2 refused"}));
  EXPECT_EQ(read_file(dir_ / pack), before);
}

// A pack that cannot take material: the run stops before any file is read, naming the pack.
TEST_F(LtvFix, RefusesWhatIsNoPackWithAToken) {
  ASSERT_EQ(run({"content.bin", "prof", "untimed", "--key", "key.json", "--no-tsa"}).exit_status,
            0);
  const std::string good = pack_with_token("tampered");
  auto tampered = read_json(dir_ / good);
  tampered["profile"] = "other";
  write_file(dir_ / good, tampered.dump(2));
  write_file(dir_ / "list.json", "[1, 2]");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"absent_v5_pack.json", "No such file or directory (os error 2)"},
      {"key.json", "not a pack: expected version 5 / pack_version 5.1"},
      {"list.json", "not a pack: not a JSON object"},
      {"content.bin", "not a pack: "},
      {"untimed_v5_pack.json", "no time-stamp token to gather material for: "},
      {good, "the root does not match the pack's contents"},
  };
  for (const auto& [pack, why] : cases) {
    SCOPED_TRACE(pack);
    const auto expected = snapshot(dir_.path());
    const ProcessResult refused = ltv_fix(pack, {"--crl", pki("revocation/crl/root.crl")});
    EXPECT_EQ(refused.exit_status, 101);
    EXPECT_EQ(refused.standard_output, "");
    EXPECT_TRUE(
        refused.standard_error.starts_with("qeb_pack_v5: cannot read pack " + pack + ": " + why))
        << refused.standard_error;
    EXPECT_EQ(lines(refused.standard_error).size(), 1u);
    EXPECT_EQ(snapshot(dir_.path()), expected);
  }
}

// A pack reached through a symbolic link is replaced where the link leads, as sealing replaces
// its output; the link stays a link.
TEST_F(LtvFix, PackBehindASymbolicLinkIsReplacedAtItsTarget) {
  const std::string pack = pack_with_token("linked");
  std::filesystem::create_directory(dir_ / "store");
  std::filesystem::rename(dir_ / pack, dir_ / "store" / pack);
  std::filesystem::create_symlink("store/" + pack, dir_ / "link.json");
  const ProcessResult fixed = ltv_fix("link.json", {"--ocsp", pki("good.ocsp")});
  ASSERT_EQ(fixed.exit_status, 0) << fixed.standard_error;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(read_material("store/" + pack)["ocsp"].size(), 1u);
}

// The pack is replaced atomically, as sealing writes: a write that fails leaves the old pack
// whole and no temporary file.
TEST_F(LtvFix, FailedWriteLeavesThePackWhole) {
  const std::string pack = pack_with_token("limited");
  ProcessOptions options;
  options.shell_prefix = "ulimit -f 1";
  const auto expected = snapshot(dir_.path());
  const ProcessResult too_large = ltv_fix(pack, {"--ocsp", pki("good.ocsp")}, options);
  EXPECT_EQ(too_large.exit_status, 101);
  EXPECT_EQ(too_large.standard_error,
            "qeb_pack_v5: cannot write pack file " + pack + ": File too large (os error 27)\n");
  EXPECT_EQ(snapshot(dir_.path()), expected);
  EXPECT_TRUE(temporary_leftovers(dir_.path()).empty());
}

// A pack that the user may not write is refused, as sealing refuses its output, before anything
// is gathered.
TEST_F(LtvFix, WriteProtectedPackIsRefused) {
  if (const std::string why = unprivileged_runs_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string pack = pack_with_token("protected");
  // As the unprivileged user, with the files it reads beside the pack.
  std::filesystem::copy_file(pki("tsa-root.pem"), dir_ / "root.pem");
  std::filesystem::copy_file(pki("good.ocsp"), dir_ / "good.ocsp");
  give_to_unprivileged_user(dir_.path());
  ASSERT_EQ(::chmod((dir_ / pack).c_str(), 0444), 0);
  const auto expected = snapshot(dir_.path());
  const ProcessResult protected_pack =
      run_unprivileged(dir_.path(), QEB_TEST_PROGRAM,
                       {"--ltv-fix", pack, "--tsa-root", "root.pem", "--ocsp", "good.ocsp"});
  EXPECT_EQ(protected_pack.exit_status, 101);
  EXPECT_EQ(protected_pack.standard_error,
            "qeb_pack_v5: cannot write pack file " + pack + ": Permission denied (os error 13)\n");
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

// A pack replaced by another file between its reading and its replacement (here while a --crl
// file is opened): the run stops, and the file that stands there now is not overwritten.
TEST_F(LtvFix, PackSwappedMeanwhileIsNotOverwritten) {
  const std::string pack = pack_with_token("swapped");
  const std::string original = read_file(dir_ / pack);
  const std::string crl = pki("revocation/crl/root.crl").string();
  ProcessOptions options;
  options.environment = {{"LD_PRELOAD", QEB_TEST_SWAP_FILE_PRELOAD},
                         {"QEB_TEST_SWAP_ON", crl},
                         {"QEB_TEST_SWAP_WHAT", (dir_ / pack).string()},
                         {"QEB_TEST_SWAP_BY", "file:{\"planted\": true}"}};
  const ProcessResult swapped = ltv_fix(pack, {"--crl", crl}, options);
  EXPECT_EQ(swapped.exit_status, 101) << swapped.standard_error;
  EXPECT_EQ(swapped.standard_error,
            "qeb_pack_v5: cannot write pack file " + pack +
                ": it changed while its validation material was gathered\n");
  EXPECT_EQ(read_file(dir_ / pack), "{\"planted\": true}");
  EXPECT_EQ(read_file(dir_ / (pack + ".swapped")), original);
  EXPECT_TRUE(temporary_leftovers(dir_.path()).empty());
}

// Without files the material comes from the network: the certificates' CRL distribution points
// and OCSP responders on a loopback revocation server. With a file given, nothing is fetched.
TEST_F(LtvFix, FetchesFromTheNetworkOnlyWithoutFiles) {
  testing::LoopbackRevocation server;
  const std::filesystem::path& server_pki = server.pki_dir();
  ASSERT_EQ(run({"content.bin", "prof", "net", "--key", "key.json", "--no-tsa"}).exit_status, 0);
  const std::string pack = "net_v5_pack.json";
  auto document = read_json(dir_ / pack);
  const std::string root = document["root"];
  Sha256Digest digest{};
  const Bytes root_bytes = hex_decode(root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
  const Bytes query = build_timestamp_request(digest, 0x0123456789ABCDEFu);
  const Bytes token = testing::token_with_gen_time(
      testing::intermediate_signer(server_pki, "tsa-int-good"), query, testing::kRevocationGenTime);
  document["tsa"] =
      obtained_tsa_member(root, std::string(as_text(query)), std::string(as_text(token)));
  write_file(dir_ / pack, document.dump(2));
  const std::string server_root = (server_pki / "tsa-root.pem").string();

  const ProcessResult offline = run({"--ltv-fix", pack, "--tsa-root", server_root, "--crl",
                                     (server_pki / "revocation/crl/root.crl").string()});
  EXPECT_EQ(offline.exit_status, 0) << offline.standard_error;
  EXPECT_TRUE(server.requests().empty());

  const ProcessResult online = run({"--ltv-fix", pack, "--tsa-root", server_root});
  EXPECT_EQ(online.exit_status, 0) << online.standard_error;
  EXPECT_FALSE(server.requests().empty());
  const nlohmann::json material = read_material(pack);
  EXPECT_EQ(material["certificates"].size(), 2u);
  EXPECT_GE(material["crls"].size() + material["ocsp"].size(), 2u);
  EXPECT_TRUE(online.standard_output.ends_with("missing:      0\nPACK UPDATED: " + pack + "\n"))
      << online.standard_output;
}

}  // namespace
}  // namespace qeb::e2e
