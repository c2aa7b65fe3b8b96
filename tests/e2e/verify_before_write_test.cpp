// Verify before writing: the program checks the signature it just made, and decrypts the key file
// it just encrypted, before anything is written or replaced. libcrypto is made to give a wrong
// answer while reporting success (tests/e2e/crypto_fault_preload.cpp): a flipped bit in every
// signature, or in every piece of ciphertext. Each run then stops with status 101 and one
// diagnostic, prints nothing on standard output, and leaves the directory byte for byte as it was:
// no pack, no tree file or proofs, no new key file, and the plain key file still in place. The same
// run with the library loaded but no fault chosen succeeds, so the stop is the fault's doing.
#include <cstdlib>

#include "e2e/batch_support.hpp"
#include "e2e/fault_support.hpp"

namespace qeb::e2e {
namespace {

using testing::write_file;

constexpr const char* kSignatureStop =
    "qeb_pack_v5: signature operation failed: the signature just made does not verify against "
    "the public key\n";
constexpr const char* kEncryptionStop =
    "qeb_pack_v5: cannot encrypt key: the encrypted key just made does not decrypt back to the key "
    "(it does not open with the passphrase given)\n";

ProcessOptions with_crypto_fault(const char* fault) {
  ProcessOptions options = limited();
  std::string asan_options = "verify_asan_link_order=0";  // the preloaded library comes first
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
  options.environment = {{"LD_PRELOAD", QEB_TEST_CRYPTO_FAULT_PRELOAD},
                         {"QEB_TEST_CRYPTO_FAULT", fault},
                         {"ASAN_OPTIONS", asan_options}};
  return options;
}

TEST(ProgramVerifiesBeforeWriting, AFaultyResultStopsTheRunAndNothingIsWritten) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* fault;
    const char* stop;
  } table[] = {
      {"seal",
       {"content.bin", "prof", "id", "--key", "key.json", "--no-tsa"},
       "signature",
       kSignatureStop},
      {"seal with a one-time key",
       {"content.bin", "prof", "id", "--no-tsa"},
       "signature",
       kSignatureStop},
      {"seal-batch",
       {"--seal-batch", "b", "prof", "files", "--key", "key.json", "--no-tsa"},
       "signature",
       kSignatureStop},
      {"key-encrypt",
       {"--key-encrypt", "key.json", "--passphrase-file", "pass.txt"},
       "ciphertext",
       kEncryptionStop},
      {"keygen --encrypt",
       {"--keygen", "new.json", "--encrypt", "--passphrase-file", "pass.txt"},
       "ciphertext",
       kEncryptionStop},
      {"keygen --encrypt --force over a key file",
       {"--keygen", "key.json", "--encrypt", "--force", "--passphrase-file", "pass.txt"},
       "ciphertext",
       kEncryptionStop},
  };
  FaultTally tally;
  for (const auto& row : table) {
    tally.run(row.name, [&] {
      TempDir dir;
      ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
      write_file(dir / "pass.txt", "a passphrase\n");
      ASSERT_EQ(::chmod((dir / "pass.txt").c_str(), 0600), 0);
      write_file(dir / "content.bin", "content");
      make_batch_files(dir.path(), "files", 3);
      const auto before = snapshot(dir.path());

      const ProcessResult faulty =
          run_in(dir.path(), QEB_TEST_PROGRAM, row.arguments, with_crypto_fault(row.fault));
      EXPECT_FALSE(faulty.timed_out);
      EXPECT_EQ(faulty.exit_status, 101) << faulty.standard_error;
      EXPECT_EQ(faulty.standard_output, "");
      EXPECT_EQ(faulty.standard_error, row.stop);
      EXPECT_EQ(snapshot(dir.path()), before);

      const ProcessResult sound =
          run_in(dir.path(), QEB_TEST_PROGRAM, row.arguments, with_crypto_fault("none"));
      EXPECT_EQ(sound.exit_status, 0) << sound.standard_error;
      EXPECT_NE(snapshot(dir.path()), before);
    });
  }
}

}  // namespace
}  // namespace qeb::e2e
