// TSA URLs through the program: a URL libcurl does not read is a usage error before any work, a
// URL libcurl normalises is posted to and recorded in its normal form, and when a chosen TSA fails
// for want of trust the warning names the option that supplies it. The servers are loopback TSAs
// under PKIs of their own, whose TLS CA and token root the program is not given unless a test
// says so.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "e2e/e2e_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::write_file;

constexpr const char* kWantsTsaUrl = "an http:// or https:// URL with a host name";
constexpr const char* kCaHint = " (--tsa-ca-file <pem> gives the CA bundle of this TSA's server)";
constexpr const char* kRootHint =
    " (--tsa-root <pem> gives the root certificate of this TSA's tokens)";

class TsaUrlProgram : public ::testing::Test {
 protected:
  // One server under a fresh PKI for the whole suite.
  static void SetUpTestSuite() { server_ = new LoopbackTsa(0); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(run(QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
    write_file(dir_ / "content.bin", "bytes for a time-stamping authority");
  }

  ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                    ProcessOptions options = {}) {
    options.time_limit = std::chrono::seconds(60);
    return run_in(dir_.path(), program, arguments, std::move(options));
  }

  // Seals content.bin with the release program, which trusts neither the server's TLS CA nor its
  // token root unless `options` gives them.
  ProcessResult seal(std::vector<std::string> options, ProcessOptions process = {}) {
    std::vector<std::string> arguments = {"content.bin", "prof", "id", "--key", "key.json"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(QEB_TEST_PROGRAM, arguments, std::move(process));
  }

  nlohmann::json pack_tsa() const { return read_json(dir_ / "id_v5_pack.json")["tsa"]; }

  static std::string tls_ca() { return server_->tls_ca_file().string(); }
  static std::string token_root() { return server_->tsa_root_certificate().string(); }

  static LoopbackTsa* server_;
  TempDir dir_;
};

LoopbackTsa* TsaUrlProgram::server_ = nullptr;

// URLs that the hand scan once let through: libcurl refused them at the exchange, and the run
// ended with status 0 and a pack without a time-stamp.
TEST_F(TsaUrlProgram, UrlsLibcurlDoesNotReadAreUsageErrorsBeforeAnyWork) {
  const std::vector<std::string> urls = {
      "https://h:443:80/", "https://h:99999/", "https://h:65536/", "https://[::1]:99999/",
      "https://h<>/",      "https://h!x/",     "https://h%00/",    "https://[zz]/",
  };
  for (const std::string& url : urls) {
    const ProcessResult by_option = seal({"--tsa", url});
    EXPECT_EQ(by_option.exit_status, 2) << url << "\n" << by_option.standard_error;
    EXPECT_EQ(by_option.standard_output, "") << url;
    EXPECT_EQ(by_option.standard_error,
              "qeb_pack_v5: --tsa wants " + std::string(kWantsTsaUrl) + ", got '" + url + "'\n");
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"content.bin", "key.json"})) << url;
  }
  ProcessOptions variable;
  variable.environment["QEB_PACK_TSA"] = "https://h:443:80/";
  const ProcessResult by_variable = seal({}, variable);
  EXPECT_EQ(by_variable.exit_status, 2) << by_variable.standard_error;
  EXPECT_EQ(by_variable.standard_error, "qeb_pack_v5: QEB_PACK_TSA wants " +
                                            std::string(kWantsTsaUrl) +
                                            ", got 'https://h:443:80/'\n");
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"content.bin", "key.json"}));

  const ProcessResult export_run =
      run(QEB_TEST_PROGRAM, {"--tsa-export", "token.der", "root.txt", "--tsa", "https://h:99999/"});
  EXPECT_EQ(export_run.exit_status, 2) << export_run.standard_error;
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"content.bin", "key.json"}));
}

// The exchange posts to libcurl's normal form of the URL, and the pack records that form, not the
// text as typed; a URL in ordinary form is recorded byte for byte.
TEST_F(TsaUrlProgram, PackRecordsTheUrlPostedTo) {
  const std::string port = std::to_string(server_->port());
  const std::string ordinary = "https://localhost:" + port + "/tsr";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {ordinary, ordinary},
      {"https://localhost:" + port + "/x/../tsr", ordinary},
      {"https://localhost:0" + port + "/tsr?", ordinary},
  };
  for (const auto& [url, recorded] : rows) {
    std::filesystem::remove(dir_ / "id_v5_pack.json");
    const ProcessResult sealed =
        seal({"--tsa", url, "--tsa-ca-file", tls_ca(), "--tsa-root", token_root()});
    ASSERT_EQ(sealed.exit_status, 0) << url << "\n" << sealed.standard_error;
    EXPECT_NE(sealed.standard_error.find(" bytes) to " + recorded + "\n"), std::string::npos)
        << sealed.standard_error;
    const auto tsa = pack_tsa();
    EXPECT_EQ(tsa["present"], true) << url << ": " << tsa.dump();
    EXPECT_EQ(tsa["url"], recorded) << url;
    EXPECT_EQ(tsa["provider"], "localhost") << url;
  }
}

// A chosen TSA whose TLS server chains to no CA the program trusts: the warning names
// --tsa-ca-file; the pack records the failure as it always has, without the hint.
TEST_F(TsaUrlProgram, UntrustedTlsServerNamesTheCaFileOption) {
  const std::string endpoint = server_->endpoint();
  const std::string failure =
      endpoint + ": HTTP: SSL certificate problem: unable to get local issuer certificate";
  const ProcessResult sealed = seal({"--tsa", endpoint, "--tsa-root", token_root()});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_NE(sealed.standard_error.find("[tsa] WARNING: " + failure + kCaHint + "\n"),
            std::string::npos)
      << sealed.standard_error;
  EXPECT_EQ(pack_tsa()["error"], failure);

  // --tsa-export shares the exchange: the same warning, and its failure line as it was.
  const ProcessResult exported =
      run(QEB_TEST_PROGRAM, {"--tsa-export", "token.der", "root.txt", "--tsa", endpoint});
  EXPECT_EQ(exported.exit_status, 1) << exported.standard_error;
  EXPECT_NE(exported.standard_error.find("[tsa] WARNING: " + failure + kCaHint + "\n"),
            std::string::npos)
      << exported.standard_error;
  EXPECT_NE(exported.standard_error.find("TSA_EXPORT=FAIL " + failure + "\n"), std::string::npos)
      << exported.standard_error;
}

// A chosen TSA whose tokens chain to no anchor the program is given: the warning names
// --tsa-root.
TEST_F(TsaUrlProgram, UnanchoredTokenNamesTheRootOption) {
  const std::string endpoint = server_->endpoint();
  const std::string failure = endpoint + ": token does not verify: ";
  const ProcessResult sealed = seal({"--tsa", endpoint, "--tsa-ca-file", tls_ca()});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  const std::size_t warning = sealed.standard_error.find("[tsa] WARNING: " + failure);
  ASSERT_NE(warning, std::string::npos) << sealed.standard_error;
  const std::string line =
      sealed.standard_error.substr(warning, sealed.standard_error.find('\n', warning) - warning);
  EXPECT_EQ(line.substr(line.size() - std::string(kRootHint).size()), kRootHint) << line;
  const std::string recorded = pack_tsa()["error"];
  EXPECT_EQ(recorded.rfind(failure, 0), 0u) << recorded;
  EXPECT_EQ(recorded.find("--tsa-root"), std::string::npos) << recorded;
}

}  // namespace
}  // namespace qeb::e2e
