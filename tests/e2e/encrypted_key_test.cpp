// Encrypted key files through the program: making them (--keygen --encrypt, --key-encrypt),
// sealing with them and turning them back (--key-decrypt), with the passphrase from a file, from
// QEB_PACK_PASSPHRASE and typed on a terminal (a pseudo-terminal driven by tests/e2e/pty_run.py).
// Every run without a terminal of its own is started through setsid(1), so that none of them can
// reach the terminal of whoever runs the tests. Files made by the tests use cheap scrypt
// parameters through the library; what the program makes has the real defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/fault_support.hpp"
#include "keys/encrypted_key_file.hpp"
#include "keys/key_file.hpp"
#include "support/rfc8032_key.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

// RFC 8032 section 7.1, TEST 1.
using testing::kFingerprint;
using testing::kPublicHex;
using testing::kSeedHex;
using testing::test_key_pair;
constexpr const char* kPassphrase = "Tr0ub4dor & 3, \"quoted\"";
constexpr ScryptParameters kCheap{1024, 1, 1};

void write_encrypted_key(const std::filesystem::path& path, const std::string& passphrase,
                         const ScryptParameters& parameters = kCheap) {
  write_file(path, encrypted_key_file_text(test_key_pair(), passphrase, parameters).value());
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// `options` without QEB_PACK_PASSPHRASE (whatever the suite's own environment holds) unless the
// test set it.
ProcessOptions clean(ProcessOptions options) {
  options.environment.try_emplace("QEB_PACK_PASSPHRASE", std::nullopt);
  return options;
}

ProcessOptions with_passphrase_variable(const std::string& value) {
  ProcessOptions options;
  options.environment["QEB_PACK_PASSPHRASE"] = value;
  return options;
}

// Runs the program in a session of its own, without a controlling terminal.
ProcessResult run_detached(const std::filesystem::path& directory,
                           const std::vector<std::string>& arguments, ProcessOptions options = {},
                           const std::string& program = QEB_TEST_PROGRAM) {
  std::vector<std::string> setsid_arguments = {"-w", program};
  setsid_arguments.insert(setsid_arguments.end(), arguments.begin(), arguments.end());
  return run_in(directory, "setsid", setsid_arguments, clean(std::move(options)));
}

// Runs the program with a pseudo-terminal as its controlling terminal, typing `answers` at its
// prompts (tests/e2e/pty_run.py describes the result).
// `runner_options` go to pty_run.py itself (--core-unlimited, --as-user <uid>); `program` is the
// program it runs.
nlohmann::json run_on_terminal(const std::filesystem::path& directory,
                               const std::vector<std::string>& answers,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& runner_options = {},
                               const std::string& program = QEB_TEST_PROGRAM) {
  std::vector<std::string> argv = {QEB_TEST_PYTHON, QEB_TEST_SOURCE_DIR "/tests/e2e/pty_run.py"};
  argv.insert(argv.end(), runner_options.begin(), runner_options.end());
  argv.insert(argv.end(), {nlohmann::json(answers).dump(), program});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options = clean({});
  options.working_directory = directory;
  const ProcessResult result = testing::run_process(argv, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  return nlohmann::json::parse(result.standard_output);
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// What must never leave the program: the passphrase, the seed and the key derived from the
// passphrase, as text, as raw bytes and as hex of either case.
struct Secrets {
  std::vector<std::string> forms;

  Secrets(const std::string& passphrase, const std::string& seed_hex,
          const std::string& derived_key_hex) {
    forms = {passphrase};
    for (const std::string& hex : {seed_hex, derived_key_hex}) {
      const Bytes bytes = hex_decode(hex).value();
      forms.push_back(hex);
      forms.push_back(upper(hex));
      forms.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }

  void expect_absent(const std::string& where, const std::string& text) const {
    for (std::size_t i = 0; i < forms.size(); ++i) {
      EXPECT_EQ(text.find(forms[i]), std::string::npos) << where << " holds secret form " << i;
    }
  }

  // Every file under `directory` but the ones named in `holders`, which hold a secret by design.
  void expect_absent_from_files(const std::filesystem::path& directory,
                                const std::vector<std::string>& holders) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (std::find(holders.begin(), holders.end(), name) != holders.end()) continue;
      expect_absent(entry.path().string(), read_file(entry.path()));
    }
  }
};

// The derived key of an encrypted key file under `passphrase`, from the file's own parameters.
std::string derived_key_hex(const std::filesystem::path& key_file, const std::string& passphrase) {
  const EncryptedKey key = parse_encrypted_key(parse_json(read_file(key_file)).value()).value();
  const AeadKey derived = derive_key_encryption_key(passphrase, key.salt, key.scrypt);
  return hex_encode(ByteView(derived.data(), derived.size()));
}

// Python's hashlib.scrypt and the cryptography package open the file (see the script).
nlohmann::json python_opens(const std::filesystem::path& key_file,
                            const std::filesystem::path& passphrase_file) {
  const ProcessResult python = testing::run_process(
      {QEB_TEST_PYTHON, QEB_TEST_SOURCE_DIR "/tests/keys/encrypted_key_check.py", key_file.string(),
       passphrase_file.string()});
  EXPECT_EQ(python.exit_status, 0) << python.standard_error;
  return nlohmann::json::parse(python.standard_output);
}

std::string summary_public_key(const std::filesystem::path& pack) {
  return read_json(pack)["signatures"][0]["public_key"];
}

// One sealing run per way of giving the passphrase; each signs with the key of the file, and none
// lets a secret out.
TEST(ProgramEncryptedKey, SealsWithEachPassphraseSource) {
  TempDir directory;
  write_encrypted_key(directory / "key.json", kPassphrase);
  write_file(directory / "pass.txt", std::string(kPassphrase) + "\n");
  ASSERT_EQ(::chmod((directory / "pass.txt").c_str(), 0600), 0);  // no warning
  write_file(directory / "content.bin", "content");
  const Secrets secrets(kPassphrase, kSeedHex,
                        derived_key_hex(directory / "key.json", kPassphrase));
  const std::vector<std::string> seal = {"content.bin", "p", "id", "--key", "key.json", "--no-tsa"};

  std::vector<std::string> from_file = seal;
  from_file.insert(from_file.end(), {"--passphrase-file", "pass.txt"});
  const ProcessResult file_run = run_detached(directory.path(), from_file);
  const ProcessResult variable_run =
      run_detached(directory.path(), seal, with_passphrase_variable(kPassphrase));
  for (const ProcessResult* run : {&file_run, &variable_run}) {
    ASSERT_EQ(run->exit_status, 0) << run->standard_error;
    // The second run seals under the same content_id as the first.
    EXPECT_EQ(run->standard_error,
              run == &file_run ? "" : "qeb_pack_v5: replacing existing pack id_v5_pack.json\n");
    EXPECT_EQ(lines(run->standard_output).back(), "PACK CREATED: id_v5_pack.json");
    secrets.expect_absent("standard output", run->standard_output);
    EXPECT_EQ(summary_public_key(directory / "id_v5_pack.json"), kPublicHex);
  }

  std::filesystem::remove(directory / "id_v5_pack.json");
  const nlohmann::json typed = run_on_terminal(directory.path(), {kPassphrase}, seal);
  ASSERT_EQ(typed["status"], 0) << typed.dump();
  EXPECT_EQ(typed["stderr"], "");
  EXPECT_EQ(typed["terminal"], "Passphrase for key file key.json: \r\n");  // nothing echoed
  EXPECT_EQ(typed["echo"], nlohmann::json::array({false}));
  EXPECT_EQ(typed["echo_after"], true);
  for (const char* stream : {"stdout", "stderr", "terminal"}) {
    secrets.expect_absent(stream, typed[stream].get<std::string>());
  }
  EXPECT_EQ(summary_public_key(directory / "id_v5_pack.json"), kPublicHex);
  const ProcessResult verified = run_in(
      directory.path(), QEB_TEST_PROGRAM,
      {"--verify", "id_v5_pack.json", "--content", "content.bin", "--trusted-key", kPublicHex});
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
  secrets.expect_absent_from_files(directory.path(), {"pass.txt"});
}

struct StopCase {
  const char* name;
  std::function<void(const std::filesystem::path& key_file)> prepare;
  std::string passphrase;
  std::string diagnostic;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class EncryptedKeyStops : public ::testing::TestWithParam<StopCase> {};

// A wrong passphrase or a damaged file stops the run before the content is read and before any
// time-stamp request: the content file is missing and the run would ask a TSA, yet only the key's
// fault is reported, and nothing is written.
TEST_P(EncryptedKeyStops, BeforeTheContentAndTheTimeStamp) {
  TempDir directory;
  write_encrypted_key(directory / "key.json", kPassphrase);
  GetParam().prepare(directory / "key.json");
  const auto before = entries(directory.path());
  const ProcessResult result =
      run_detached(directory.path(), {"absent.bin", "p", "id", "--key", "key.json"},
                   with_passphrase_variable(GetParam().passphrase), QEB_TEST_PROGRAM);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "qeb_pack_v5: " + GetParam().diagnostic + "\n");
  EXPECT_EQ(entries(directory.path()), before);
}

void flip_member(const std::filesystem::path& key_file, const std::string& member,
                 const std::string& inner = "") {
  Json document = parse_json(read_file(key_file)).value();
  Json& value = inner.empty() ? document[member] : document[member][inner];
  std::string text = value;
  text[0] = text[0] == '0' ? '1' : '0';
  value = text;
  write_file(key_file, pretty_json(document));
}

const std::string kWrong = "cannot decrypt key file key.json: wrong passphrase or damaged file";

INSTANTIATE_TEST_SUITE_P(
    ProgramEncryptedKey, EncryptedKeyStops,
    ::testing::Values(
        StopCase{"WrongPassphrase", [](const auto&) {}, "Tr0ub4dor & 3, \"quoted\" ", kWrong},
        StopCase{"ChangedCiphertext", [](const auto& key) { flip_member(key, "ciphertext"); },
                 kPassphrase, kWrong},
        StopCase{"ChangedSalt", [](const auto& key) { flip_member(key, "kdf", "salt"); },
                 kPassphrase, kWrong},
        StopCase{"ChangedNonce", [](const auto& key) { flip_member(key, "aead", "nonce"); },
                 kPassphrase, kWrong},
        StopCase{"ChangedFormat",
                 [](const auto& key) {
                   Json document = parse_json(read_file(key)).value();
                   document["format"] = "qeb_pack_v5 encrypted key 2";
                   write_file(key, pretty_json(document));
                 },
                 kPassphrase,
                 "cannot decrypt key file key.json: \"format\" is not \"qeb_pack_v5 encrypted "
                 "key\" (unsupported)"},
        // A cut text is no JSON any more, which is refused before its kind can be known.
        StopCase{
            "TruncatedFile",
            [](const auto& key) {
              const std::string text = read_file(key);
              write_file(key, text.substr(0, text.size() / 2));
            },
            kPassphrase,
            "key file key.json is not JSON: unexpected end of input in a string at line 8 column "
            "9"},
        StopCase{"TruncatedCiphertext",
                 [](const auto& key) {
                   Json document = parse_json(read_file(key)).value();
                   document["ciphertext"] = document["ciphertext"].get<std::string>().substr(0, 64);
                   write_file(key, pretty_json(document));
                 },
                 kPassphrase,
                 "cannot decrypt key file key.json: \"ciphertext\" is 32 bytes, want 48"},
        StopCase{
            "EmptyFile", [](const auto& key) { write_file(key, ""); }, kPassphrase,
            "key file key.json is not JSON: unexpected end of input; expected a value at line 1 "
            "column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --passphrase-file, QEB_PACK_PASSPHRASE or a terminal, every mode that needs a passphrase
// stops with 101 and says how to give one; nothing is written or changed.
TEST(ProgramEncryptedKey, NoPassphraseSourceStopsAndSaysHowToGiveOne) {
  TempDir directory;
  write_encrypted_key(directory / "key.json", kPassphrase);
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "plain.json"}).exit_status, 0);
  write_file(directory / "content.bin", "content");
  const std::string key_before = read_file(directory / "key.json");
  const std::string plain_before = read_file(directory / "plain.json");
  const auto before = entries(directory.path());
  const std::string how =
      ": give --passphrase-file <file>, set QEB_PACK_PASSPHRASE, or run on a terminal (/dev/tty: "
      "No such device or address (os error 6))\n";
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"content.bin", "p", "id", "--key", "key.json", "--no-tsa"}, "key.json"},
      {{"--key-decrypt", "key.json"}, "key.json"},
      {{"--key-encrypt", "plain.json"}, "plain.json"},
      {{"--keygen", "new.json", "--encrypt"}, "new.json"},
  };
  for (const auto& [arguments, key] : runs) {
    SCOPED_TRACE(arguments[0]);
    const ProcessResult result = run_detached(directory.path(), arguments);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "qeb_pack_v5: no passphrase for key file " + key + how);
  }
  EXPECT_EQ(entries(directory.path()), before);
  EXPECT_EQ(read_file(directory / "key.json"), key_before);
  EXPECT_EQ(read_file(directory / "plain.json"), plain_before);
}

// Parameters that would cost minutes or gigabytes are refused before anything is asked or derived:
// no passphrase source is given, yet the refusal names the parameter; the run ends at once (the
// time limit only guards the suite against a hang) with about the memory of a run whose key file
// is refused as plain, far below the 128 MiB that even the default parameters take.
TEST(ProgramEncryptedKey, HostileParametersAreRefusedBeforeAnyWork) {
  TempDir reference;
  write_file(reference / "key.json", R"({"private": "not hex"})");
  write_file(reference / "content.bin", "content");
  ProcessOptions timed;
  timed.time_limit = std::chrono::seconds(30);
  const ProcessResult refused_plain = run_detached(
      reference.path(), {"content.bin", "p", "id", "--key", "key.json", "--no-tsa"}, timed);
  ASSERT_EQ(refused_plain.exit_status, 101);
  const long baseline_kib = refused_plain.max_rss_kib;

  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::string refusal;
  };
  const Row rows[] = {
      {"N of 2^30: 8 TiB", [](Json& d) { d["kdf"]["n"] = std::uint64_t{1} << 30; },
       "scrypt parameter N is 1073741824, want a power of two from 2 to 1048576"},
      {"N of 2^19 and r of 8: 512 MiB",
       [](Json& d) {
         d["kdf"]["n"] = std::uint64_t{1} << 19;
         d["kdf"]["r"] = 8;
       },
       "scrypt memory 128 * r * (N + p + 2) is 536873984 bytes, want at most 268500992"},
      {"r of 2^20", [](Json& d) { d["kdf"]["r"] = std::uint64_t{1} << 20; },
       "scrypt parameter r is 1048576, want 1 to 32"},
      // 16 MiB, but a thousand times the work of one lane: about a minute.
      {"p of 1000",
       [](Json& d) {
         d["kdf"]["n"] = 16384;
         d["kdf"]["r"] = 8;
         d["kdf"]["p"] = 1000;
       },
       "scrypt parameter p is 1000, want 1 to 16"},
      {"work of 2^24",
       [](Json& d) {
         d["kdf"]["n"] = std::uint64_t{1} << 17;
         d["kdf"]["r"] = 8;
         d["kdf"]["p"] = 16;
       },
       "scrypt work N * r * p is 16777216, want at most 4194304"},
      {"salt of a million bytes", [](Json& d) { d["kdf"]["salt"] = std::string(2000000, 'a'); },
       "\"kdf\" member \"salt\" is 1000000 bytes, want 16 to 64"},
      {"nonce of 64 bytes", [](Json& d) { d["aead"]["nonce"] = std::string(128, 'b'); },
       "\"aead\" member \"nonce\" is 64 bytes, want 12"},
      {"ciphertext of a million bytes",
       [](Json& d) { d["ciphertext"] = std::string(2000000, 'c'); },
       "\"ciphertext\" is 1000000 bytes, want 48"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir directory;
    write_encrypted_key(directory / "key.json", kPassphrase);
    Json document = parse_json(read_file(directory / "key.json")).value();
    row.change(document);
    write_file(directory / "key.json", pretty_json(document));
    write_file(directory / "content.bin", "content");
    const ProcessResult result = run_detached(
        directory.path(), {"content.bin", "p", "id", "--key", "key.json", "--no-tsa"}, timed);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_error,
              "qeb_pack_v5: cannot decrypt key file key.json: " + row.refusal + "\n");
    // A refused file costs its text and its tree (a few MiB for the longest members here).
    EXPECT_LT(result.max_rss_kib, baseline_kib + 48L * 1024) << baseline_kib;
    EXPECT_EQ(entries(directory.path()), (std::vector<std::string>{"content.bin", "key.json"}));
  }
}

// --key-encrypt with the passphrase typed twice and --key-decrypt with it from the environment give
// back the plain key file byte for byte; the encrypted file has the default parameters, opens
// under Python's scrypt and ChaCha20-Poly1305, and no secret leaves the program on the way.
TEST(ProgramKeyConversion, EncryptThenDecryptGivesBackTheSameFile) {
  TempDir directory;
  const std::string plain = std::string(key_file_text(test_key_pair()).view());
  write_file(directory / "key.json", plain);
  ASSERT_EQ(::chmod((directory / "key.json").c_str(), 0644), 0);

  const nlohmann::json encrypted =
      run_on_terminal(directory.path(), {kPassphrase, kPassphrase}, {"--key-encrypt", "key.json"});
  ASSERT_EQ(encrypted["status"], 0) << encrypted.dump();
  EXPECT_EQ(encrypted["stdout"],
            std::string("Key encrypted: key.json\nFingerprint: ") + kFingerprint + "\n");
  EXPECT_EQ(encrypted["stderr"], "");
  EXPECT_EQ(encrypted["terminal"],
            "New passphrase for key file key.json: \r\nRepeat the passphrase: \r\n");
  EXPECT_EQ(encrypted["echo"], nlohmann::json::array({false, false}));
  EXPECT_EQ(permission_bits(directory / "key.json"), 0600u);
  const nlohmann::json document = read_json(directory / "key.json");
  EXPECT_EQ(document["format"], "qeb_pack_v5 encrypted key");
  EXPECT_EQ(document["kdf"]["n"], 131072);
  EXPECT_EQ(document["kdf"]["r"], 8);
  EXPECT_EQ(document["kdf"]["p"], 1);
  EXPECT_EQ(document["public"], kPublicHex);
  EXPECT_EQ(document["fingerprint"], kFingerprint);

  write_file(directory / "pass.txt", kPassphrase);
  const nlohmann::json python = python_opens(directory / "key.json", directory / "pass.txt");
  EXPECT_EQ(python["seed"], kSeedHex);
  EXPECT_EQ(python["reencrypted"], document["ciphertext"]);
  const Secrets secrets(kPassphrase, kSeedHex, python["derived_key"].get<std::string>());
  EXPECT_EQ(python["derived_key"], derived_key_hex(directory / "key.json", kPassphrase));
  for (const char* stream : {"stdout", "stderr", "terminal"}) {
    secrets.expect_absent(stream, encrypted[stream].get<std::string>());
  }
  secrets.expect_absent_from_files(directory.path(), {"pass.txt"});
  std::filesystem::remove(directory / "pass.txt");

  const ProcessResult decrypted = run_detached(directory.path(), {"--key-decrypt", "key.json"},
                                               with_passphrase_variable(kPassphrase));
  ASSERT_EQ(decrypted.exit_status, 0) << decrypted.standard_error;
  EXPECT_EQ(decrypted.standard_output,
            std::string("Key decrypted: key.json\nFingerprint: ") + kFingerprint + "\n");
  EXPECT_EQ(decrypted.standard_error, "");
  EXPECT_EQ(read_file(directory / "key.json"), plain);
  EXPECT_EQ(permission_bits(directory / "key.json"), 0600u);
  EXPECT_EQ(entries(directory.path()), std::vector<std::string>{"key.json"});
}

TEST(ProgramKeyConversion, RefusesAFileAlreadyInTheTargetForm) {
  TempDir directory;
  write_encrypted_key(directory / "encrypted.json", kPassphrase);
  write_file(directory / "plain.json", std::string(key_file_text(test_key_pair()).view()));
  const std::string encrypted_before = read_file(directory / "encrypted.json");
  const std::string plain_before = read_file(directory / "plain.json");
  // No passphrase source: the refusal comes before one would be asked for.
  const std::pair<std::vector<std::string>, std::string> runs[] = {
      {{"--key-encrypt", "encrypted.json"}, "key file encrypted.json is already encrypted"},
      {{"--key-decrypt", "plain.json"}, "key file plain.json is not encrypted"},
      {{"--key-decrypt", "missing.json"},
       "cannot read key file missing.json: No such file or directory (os error 2)"},
  };
  for (const auto& [arguments, diagnostic] : runs) {
    const ProcessResult result = run_detached(directory.path(), arguments);
    EXPECT_EQ(result.exit_status, 101) << diagnostic;
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "qeb_pack_v5: " + diagnostic + "\n");
  }
  EXPECT_EQ(read_file(directory / "encrypted.json"), encrypted_before);
  EXPECT_EQ(read_file(directory / "plain.json"), plain_before);
  EXPECT_EQ(entries(directory.path()), (std::vector<std::string>{"encrypted.json", "plain.json"}));
}

// A wrong passphrase typed at --key-decrypt leaves the file as it was.
TEST(ProgramKeyConversion, WrongPassphraseLeavesTheFile) {
  TempDir directory;
  write_encrypted_key(directory / "key.json", kPassphrase);
  const std::string before = read_file(directory / "key.json");
  const nlohmann::json typed =
      run_on_terminal(directory.path(), {"not it"}, {"--key-decrypt", "key.json"});
  EXPECT_EQ(typed["status"], 101);
  EXPECT_EQ(typed["stdout"], "");
  EXPECT_EQ(typed["stderr"], "qeb_pack_v5: " + kWrong + "\n");
  EXPECT_EQ(typed["terminal"], "Passphrase for key file key.json: \r\n");
  EXPECT_EQ(read_file(directory / "key.json"), before);
  EXPECT_EQ(entries(directory.path()), std::vector<std::string>{"key.json"});
}

// --keygen --encrypt with the real parameters: the key file opens under Python with the
// passphrase from the file and signs packs; its fingerprint is printed and readable without the
// passphrase.
TEST(ProgramKeygen, EncryptedKeyFileWithTheDefaultParameters) {
  TempDir directory;
  write_file(directory / "pass.txt", std::string(kPassphrase) + "\r\nignored second line\n");
  ASSERT_EQ(::chmod((directory / "pass.txt").c_str(), 0600), 0);  // no warning
  const ProcessResult made = run_detached(
      directory.path(), {"--keygen", "k.json", "--encrypt", "--passphrase-file", "pass.txt"});
  ASSERT_EQ(made.exit_status, 0) << made.standard_error;
  EXPECT_EQ(made.standard_error, "");
  const nlohmann::json document = read_json(directory / "k.json");
  EXPECT_EQ(made.standard_output, "Key generated: k.json\nFingerprint: " +
                                      document["fingerprint"].get<std::string>() + "\n");
  EXPECT_EQ(document["kdf"], nlohmann::json({{"n", 131072},
                                             {"name", "scrypt"},
                                             {"p", 1},
                                             {"r", 8},
                                             {"salt", document["kdf"]["salt"]}}));
  EXPECT_EQ(document["fingerprint"],
            pack_tool({"fingerprint", document["public"].get<std::string>()}));
  EXPECT_EQ(permission_bits(directory / "k.json"), 0600u);

  write_file(directory / "exact.txt", kPassphrase);
  const nlohmann::json python = python_opens(directory / "k.json", directory / "exact.txt");
  std::filesystem::remove(directory / "exact.txt");
  EXPECT_EQ(python["public"], document["public"]);
  const Secrets secrets(kPassphrase, python["seed"].get<std::string>(),
                        python["derived_key"].get<std::string>());
  secrets.expect_absent("standard output", made.standard_output);

  write_file(directory / "content.bin", "content");
  const ProcessResult sealed = run_detached(
      directory.path(),
      {"content.bin", "p", "id", "--key", "k.json", "--passphrase-file", "pass.txt", "--no-tsa"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_EQ(sealed.standard_error, "");
  EXPECT_EQ(summary_public_key(directory / "id_v5_pack.json"), document["public"]);
  secrets.expect_absent("standard output", sealed.standard_output);
  secrets.expect_absent_from_files(directory.path(), {"pass.txt"});
}

TEST(ProgramKeygen, EncryptKeepsTheRulesOfAnExistingFile) {
  TempDir directory;
  write_file(directory / "k.json", "an existing file");
  // Refused before a passphrase is asked for: no source is given.
  const ProcessResult kept = run_detached(directory.path(), {"--keygen", "k.json", "--encrypt"});
  EXPECT_EQ(kept.exit_status, 101);
  EXPECT_EQ(kept.standard_error, "qeb_pack_v5: cannot write key file k.json: key file exists\n");
  EXPECT_EQ(read_file(directory / "k.json"), "an existing file");

  // Two different answers, and an interrupt at the prompt: nothing is written, and the terminal
  // gets its echo back.
  const nlohmann::json differ =
      run_on_terminal(directory.path(), {"one", "other"}, {"--keygen", "new.json", "--encrypt"});
  EXPECT_EQ(differ["status"], 101);
  EXPECT_EQ(differ["stderr"], "qeb_pack_v5: the two passphrases typed differ\n");
  EXPECT_EQ(differ["stdout"], "");
  const nlohmann::json interrupted =
      run_on_terminal(directory.path(), {"^C"}, {"--keygen", "new.json", "--encrypt", "--force"});
  EXPECT_EQ(interrupted["signal"], SIGINT);
  EXPECT_EQ(interrupted["echo"], nlohmann::json::array({false}));
  EXPECT_EQ(interrupted["echo_after"], true);
  EXPECT_EQ(entries(directory.path()), std::vector<std::string>{"k.json"});
}

// SIGQUIT at a passphrase prompt (the terminal's quit character) ends the run by that signal with
// the terminal's echo back, and without a core dump even under `ulimit -c unlimited`: the process
// is not dumpable while a secret may be in its memory. For a user whom permissions bind, the
// prompting process's /proc files then belong to root: the kernel's mark of a process that is not
// dumpable, seen while the prompt waits.
TEST(ProgramEncryptedKey, QuitAtThePromptLeavesNoCore) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool unprivileged;
  } table[] = {
      {"decrypting", {"--key-decrypt", "k.json"}, false},
      {"sealing", {"content.bin", "p", "id", "--key", "k.json", "--no-tsa"}, false},
      {"making an encrypted key", {"--keygen", "new.json", "--encrypt"}, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir directory;
    write_encrypted_key(directory / "k.json", kPassphrase);
    write_file(directory / "content.bin", "content");
    std::vector<std::string> runner = {"--core-unlimited"};
    std::string program = QEB_TEST_PROGRAM;
    if (row.unprivileged && testing::running_as_root()) {
      testing::give_to_unprivileged_user(directory.path());
      runner.insert(runner.end(), {"--as-user", std::to_string(testing::kUnprivilegedUser)});
      program = unprivileged_program(QEB_TEST_PROGRAM).string();
    }
    const std::string key_before = read_file(directory / "k.json");
    const nlohmann::json quit =
        run_on_terminal(directory.path(), {"^\\"}, row.arguments, runner, program);
    EXPECT_EQ(quit["signal"], SIGQUIT) << quit.dump();
    EXPECT_EQ(quit["core_dumped"], false);
    EXPECT_EQ(quit["stdout"], "");
    EXPECT_EQ(quit["echo"], nlohmann::json::array({false}));
    EXPECT_EQ(quit["echo_after"], true);
    // No core file, nothing written.
    EXPECT_EQ(entries(directory.path()), (std::vector<std::string>{"content.bin", "k.json"}));
    EXPECT_EQ(read_file(directory / "k.json"), key_before);
    if (row.unprivileged) {
      EXPECT_EQ(quit["proc_owner"], nlohmann::json::array({0}));
    }
  }
}

// A passphrase file that others may access gets the key file's warning, once, when it is read, and
// the run goes on; an owner-only file gets none. A key file and its passphrase file both exposed
// are both named, the key file first.
TEST(ProgramEncryptedKey, WarnsOfAPassphraseFileOthersMayAccess) {
  const std::vector<std::string> seal = {
      "content.bin", "p", "id", "--key", "k.json", "--no-tsa", "--passphrase-file", "p.txt"};
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    mode_t passphrase_mode;
    mode_t key_mode;
    std::string warnings;
  } table[] = {
      {"sealing, 0644", seal, 0644, 0600,
       "qeb_pack_v5: warning: passphrase file p.txt is accessible by others (mode 0644)\n"},
      {"sealing, 0640", seal, 0640, 0600,
       "qeb_pack_v5: warning: passphrase file p.txt is accessible by others (mode 0640)\n"},
      {"sealing, 0601", seal, 0601, 0600,
       "qeb_pack_v5: warning: passphrase file p.txt is accessible by others (mode 0601)\n"},
      {"sealing, 0600", seal, 0600, 0600, ""},
      {"sealing, 0400", seal, 0400, 0600, ""},
      {"sealing, both exposed", seal, 0604, 0644,
       "qeb_pack_v5: warning: key file k.json is accessible by others (mode 0644)\n"
       "qeb_pack_v5: warning: passphrase file p.txt is accessible by others (mode 0604)\n"},
      {"decrypting",
       {"--key-decrypt", "k.json", "--passphrase-file", "p.txt"},
       0660,
       0600,
       "qeb_pack_v5: warning: passphrase file p.txt is accessible by others (mode 0660)\n"},
      {"making an encrypted key",
       {"--keygen", "new.json", "--encrypt", "--passphrase-file", "p.txt"},
       0644,
       0600,
       "qeb_pack_v5: warning: passphrase file p.txt is accessible by others (mode 0644)\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir directory;
    write_encrypted_key(directory / "k.json", kPassphrase);
    ASSERT_EQ(::chmod((directory / "k.json").c_str(), row.key_mode), 0);
    write_file(directory / "p.txt", std::string(kPassphrase) + "\n");
    ASSERT_EQ(::chmod((directory / "p.txt").c_str(), row.passphrase_mode), 0);
    write_file(directory / "content.bin", "content");
    const ProcessResult result = run_detached(directory.path(), row.arguments);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_error, row.warnings);
  }
  // Not read, not named: a plain key file needs no passphrase.
  TempDir directory;
  write_file(directory / "k.json", std::string(key_file_text(test_key_pair()).view()));
  ASSERT_EQ(::chmod((directory / "k.json").c_str(), 0600), 0);
  write_file(directory / "p.txt", std::string(kPassphrase) + "\n");
  ASSERT_EQ(::chmod((directory / "p.txt").c_str(), 0644), 0);
  write_file(directory / "content.bin", "content");
  const ProcessResult plain = run_detached(directory.path(), seal);
  EXPECT_EQ(plain.exit_status, 0) << plain.standard_error;
  EXPECT_EQ(plain.standard_error, "");
}

// A plain key file needs no passphrase: the passphrase options are not even looked at.
TEST(ProgramEncryptedKey, PlainKeyFilesIgnoreThePassphraseSources) {
  TempDir directory;
  write_file(directory / "key.json", std::string(key_file_text(test_key_pair()).view()));
  ASSERT_EQ(::chmod((directory / "key.json").c_str(), 0600), 0);
  write_file(directory / "content.bin", "content");
  ProcessOptions options = with_passphrase_variable("");
  const ProcessResult result = run_detached(directory.path(),
                                            {"content.bin", "p", "id", "--key", "key.json",
                                             "--no-tsa", "--passphrase-file", "missing.txt"},
                                            options);
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(summary_public_key(directory / "id_v5_pack.json"), kPublicHex);
}

}  // namespace
}  // namespace qeb::e2e
