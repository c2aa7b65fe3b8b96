/*
 * Finds the passphrase for a key file and, for an encrypted key, uses it to decrypt the key pair.
 * obtain_passphrase settles on the first source present, in the order file option, environment,
 * terminal; once a source is chosen its failure is final and no later one is tried. The text from
 * each source passes check_length before it is handed out. unlock_encrypted_key builds on this and
 * turns a decryption fault into the message that names the key file.
 */
#include "keys/passphrase.hpp"

#include <cstring>
#include <string>

#include "base/file_io.hpp"

namespace qeb {
namespace {

constexpr const char* kHowToGiveOne =
    "give --passphrase-file <file>, set QEB_PACK_PASSPHRASE, or run on a terminal";

// An empty or overlong passphrase is refused whichever source gave it.
Status check_length(std::string_view passphrase, const std::string& source) {
  if (passphrase.empty()) return fail("the passphrase from " + source + " is empty");
  if (passphrase.size() > kMaxPassphraseBytes) {
    return fail("the passphrase from " + source + " is longer than " +
                std::to_string(kMaxPassphraseBytes) + " bytes");
  }
  return ok_status();
}

Result<SecretText> passphrase_from_file(const std::string& path,
                                        const ExposedPassphraseFileSink& on_exposed_file) {
  // The file may be far larger than a passphrase because only its first line counts; that line is
  // held to kMaxPassphraseBytes below.
  auto read = read_secret_file(path, kMaxPassphraseFileBytes);
  if (!read) return fail("cannot read passphrase file " + path + ": " + read.error());
  const SecretText& file = read->text;
  // The same judgement as for a key file: the passphrase unlocks one.
  if ((read->permissions & 077) != 0 && on_exposed_file) on_exposed_file(path, read->permissions);
  std::string_view line = file.view();
  // Without a line break find gives npos and substr keeps the whole file as the line.
  line = line.substr(0, line.find('\n'));
  // The size test shows that a line feed was cut off: "abc\r\n" leaves 4 of 5 bytes and becomes
  // "abc", while "abc\r" alone keeps its carriage return as part of the passphrase.
  if (line.size() < file.view().size() && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);  // a CRLF line break
  }
  if (const Status length = check_length(line, "passphrase file " + path); !length) {
    return fail(length.error());
  }
  return SecretText(line);
}

Result<SecretText> ask(SecretPrompt& terminal, const std::string& prompt,
                       std::string_view key_path) {
  auto answer = terminal.read_secret(prompt, kMaxPassphraseBytes);
  if (answer) return std::move(answer.value());
  // With no terminal the user is told of the other ways to give a passphrase; a terminal that is
  // there but fails gets the plain read error.
  if (answer.error().no_terminal) {
    return fail("no passphrase for key file " + std::string(key_path) + ": " + kHowToGiveOne +
                " (" + answer.error().text + ")");
  }
  return fail("cannot read the passphrase from the terminal: " + answer.error().text);
}

Result<SecretText> passphrase_from_terminal(SecretPrompt& terminal, PassphraseUse use,
                                            std::string_view key_path) {
  const std::string path(key_path);
  auto first = ask(terminal,
                   (use == PassphraseUse::kProtect ? "New passphrase for key file "
                                                   : "Passphrase for key file ") +
                       path + ": ",
                   key_path);
  if (!first) return first;
  // Checked before the repeat prompt, so an unusable passphrase is refused without being typed
  // twice.
  if (const Status length = check_length(first->view(), "the terminal"); !length) {
    return fail(length.error());
  }
  if (use == PassphraseUse::kUnlock) return first;
  auto second = ask(terminal, "Repeat the passphrase: ", key_path);
  if (!second) return second;
  if (second->view() != first->view()) return fail("the two passphrases typed differ");
  return first;
}

}  // namespace

Result<SecretText> obtain_passphrase(const PassphraseSources& sources, PassphraseUse use,
                                     std::string_view key_path) {
  switch (sources.file_choice) {
    case PassphraseFileChoice::kPath:
      return passphrase_from_file(sources.file, sources.on_exposed_file);
    case PassphraseFileChoice::kPathMissing:
      return fail("--passphrase-file needs a file path");
    case PassphraseFileChoice::kNone:
      break;
  }
  // A variable that is set but empty still counts as the source: it is refused as empty and the
  // terminal is not asked.
  if (sources.environment != nullptr) {
    const std::string_view value(sources.environment, std::strlen(sources.environment));
    if (const Status length = check_length(value, kPassphraseVariable); !length) {
      return fail(length.error());
    }
    return SecretText(value);
  }
  if (sources.terminal != nullptr)
    return passphrase_from_terminal(*sources.terminal, use, key_path);
  return fail("no passphrase for key file " + std::string(key_path) + ": " + kHowToGiveOne);
}

Result<KeyPair> unlock_encrypted_key(const EncryptedKey& key, std::string_view key_path,
                                     const PassphraseSources& sources) {
  const auto passphrase = obtain_passphrase(sources, PassphraseUse::kUnlock, key_path);
  if (!passphrase) return fail(passphrase.error());
  auto key_pair = decrypt_key(key, passphrase->view());
  if (!key_pair) return fail(cannot_decrypt_key_file(key_path, key_pair.error()));
  return key_pair;
}

}  // namespace qeb
