/*
 * Writes member proofs, tree heads and their file names, and reads proofs back. The writer puts a
 * proof together as text around a pack and a tree head that are already rendered. The reader
 * parses that text and goes from the outside in: format and version, unknown members, the member's
 * own fields, the embedded pack and tree head, and last the leaf's index against the tree's size.
 * Each refusal carries a ProofFault, which verify_member turns into its code. The embedded pack is
 * only required to be an object here; its content is left to the caller.
 */
#include "batch/proof.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "base/hex.hpp"
#include "batch/file_list.hpp"
#include "pack/pack_document.hpp"

namespace qeb {
namespace {

// Counts the suffix too: ".proof.json" takes 11 bytes, so an encoded path of up to 229 bytes keeps
// its readable form.
constexpr std::size_t kLongestEncodedName = 240;

// Spelled out as ASCII ranges, so the result does not depend on the locale as isalnum's would.
// Proof names must come out the same on each machine.
bool is_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

Failure<ProofReadError> proof_fault(ProofFault fault, std::string detail) {
  return fail(ProofReadError{fault, std::move(detail)});
}

bool is_lowercase_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A text of 64 lowercase hex characters, as 32 bytes. Proofs are written in lowercase only, so a
// text in another case is a changed proof, refused like any other change.
std::optional<Sha256Digest> hex32(const std::string* text) {
  if (text == nullptr || text->size() != 64 ||
      !std::all_of(text->begin(), text->end(), is_lowercase_hex_digit)) {
    return std::nullopt;
  }
  Sha256Digest digest{};
  // value() cannot fail here: the length and the digits were checked above, and 64 digits fill the
  // 32 bytes exactly.
  const Bytes bytes = hex_decode(*text).value();
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// A member of `object` that is a text of 64 lowercase hex characters, as 32 bytes.
std::optional<Sha256Digest> hex32_member(const Json& object, std::string_view name) {
  return hex32(json_text_member(object, name));
}

// Accepts only a number that the parser stored as unsigned: a negative number, a fraction or a
// number written as text gives nothing instead of being converted.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  const Json* value = json_member(object, name);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The name of a member of `object` that is not one of `known`, if there is one.
std::optional<std::string> unknown_member(const Json& object,
                                          std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) return name;
  }
  return std::nullopt;
}

// Takes a pointer so that a missing tree_head, passed as null, gets the same fault as one of the
// wrong type. The algorithm is checked but not kept, because tree_head_json writes the one
// accepted name back.
Result<TreeHead, ProofReadError> read_tree_head(const Json* value) {
  const auto invalid = [](std::string detail) {
    return proof_fault(ProofFault::kInvalidTreeHead, std::move(detail));
  };
  if (value == nullptr || !value->is_object()) return invalid("tree_head must be an object");
  if (const auto unknown =
          unknown_member(*value, {"algorithm", "batch_id", "leaf_count", "profile", "root"})) {
    return invalid("tree_head has a member this version does not know: " + json_quote(*unknown));
  }
  const std::string* algorithm = json_text_member(*value, "algorithm");
  if (algorithm == nullptr || *algorithm != kBatchTreeAlgorithm) {
    return invalid("tree_head algorithm must be " + std::string(kBatchTreeAlgorithm));
  }
  const std::string* batch_id = json_text_member(*value, "batch_id");
  const std::string* profile = json_text_member(*value, "profile");
  const auto leaf_count = unsigned_member(*value, "leaf_count");
  const auto root = hex32_member(*value, "root");
  // A count of 0 is refused because an empty tree has no leaf to prove.
  if (batch_id == nullptr || profile == nullptr || !leaf_count || *leaf_count == 0 || !root) {
    return invalid("tree_head needs batch_id, profile, a leaf_count above 0 and a root");
  }
  return TreeHead{*batch_id, *profile, *leaf_count, *root};
}

Result<MemberProof, ProofReadError> read_member(const Json& proof) {
  const auto invalid = [](std::string detail) {
    return proof_fault(ProofFault::kInvalidMember, std::move(detail));
  };
  MemberProof member;
  const std::string* path = json_text_member(proof, "path");
  // The path must already be in its tidy form. It is part of the leaf's hash, so tidying it here
  // would change the leaf; a different spelling is refused instead.
  if (path == nullptr || path->empty() || tidy_path(*path) != *path) {
    return invalid("path must be a file's path as the batch records it");
  }
  member.path = *path;
  const auto file_digest = hex32_member(proof, "file_digest");
  const auto salt = hex32_member(proof, "salt");
  if (!file_digest || !salt) {
    return invalid("file_digest and salt must be 64 lowercase hex characters");
  }
  member.file_digest = *file_digest;
  std::copy(salt->begin(), salt->end(), member.salt.begin());
  const auto leaf_index = unsigned_member(proof, "leaf_index");
  if (!leaf_index) return invalid("leaf_index must be a whole number");
  member.leaf_index = *leaf_index;
  const Json* audit_path = json_member(proof, "audit_path");
  // Leaf counts are 64-bit numbers, so no leaf has more than 64 siblings on its way to the root. A
  // longer list could not fit and is refused before any digest is decoded.
  if (audit_path == nullptr || !audit_path->is_array() || audit_path->size() > 64) {
    return invalid("audit_path must be a list of at most 64 digests");
  }
  for (const Json& node : *audit_path) {
    // A value that is not a text becomes null, which hex32 refuses like a malformed digest.
    const auto digest = hex32(node.is_string() ? &node.get_ref<const std::string&>() : nullptr);
    if (!digest) return invalid("audit_path holds a value that is not 64 lowercase hex characters");
    member.audit_path.push_back(*digest);
  }
  return member;
}

}  // namespace

// read_tree_head accepts exactly these five members, so a member added here must be added to its
// list too.
Json tree_head_json(const TreeHead& head) {
  return Json{{"algorithm", std::string(kBatchTreeAlgorithm)},
              {"batch_id", head.batch_id},
              {"leaf_count", head.leaf_count},
              {"profile", head.profile},
              {"root", hex_encode(head.root)}};
}

std::string tree_head_text(const TreeHead& head) { return pretty_json(tree_head_json(head)); }

std::string tree_file_name(std::string_view batch_id) {
  std::string name(batch_id);
  // A slash in the identifier would otherwise make the name point into a directory: "a/b" gives
  // "a_b_v5_tree.json".
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + "_v5_tree.json";
}

std::string proof_file_name(std::string_view path) {
  static constexpr std::string_view kSuffix = ".proof.json";
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index outside the digits.
    const auto byte = static_cast<unsigned char>(path[i]);
    // A leading dot is escaped and later ones are kept: ".a/b.c" becomes "%2Ea%2Fb.c.proof.json".
    if (is_name_byte(byte) && !(i == 0 && byte == '.')) {
      name.push_back(static_cast<char>(byte));
    } else {
      name.push_back('%');
      name.push_back("0123456789ABCDEF"[byte >> 4]);
      name.push_back("0123456789ABCDEF"[byte & 0x0F]);
    }
  }
  // The length is that of the encoded name, in which an escaped byte takes three characters: a
  // path of 77 escaped bytes makes 231, or 242 with the suffix, and so gets the hashed form.
  if (name.size() + kSuffix.size() > kLongestEncodedName) {
    std::string hashed = "=";
    hashed += sha256_hex(path);
    hashed += kSuffix;
    return hashed;
  }
  return name + std::string(kSuffix);
}

// The two canonical texts are inserted as they stand, without a check, so the caller must pass
// complete JSON objects. The path goes through json_quote because it may hold characters that need
// escaping; the hex digests need none.
std::string proof_text(const MemberProof& member, std::string_view batch_pack_canonical,
                       std::string_view tree_head_canonical) {
  // Members in byte order of their names, as canonical JSON writes them.
  std::string text = "{\"audit_path\":[";
  for (std::size_t i = 0; i < member.audit_path.size(); ++i) {
    if (i != 0) text += ',';
    text += '"' + hex_encode(member.audit_path[i]) + '"';
  }
  text += "],\"batch_pack\":";
  text += batch_pack_canonical;
  text += ",\"file_digest\":\"" + hex_encode(member.file_digest) + "\"";
  text += ",\"format\":" + json_quote(kProofFormat);
  text += ",\"leaf_index\":" + std::to_string(member.leaf_index);
  text += ",\"path\":" + json_quote(member.path);
  text += ",\"salt\":\"" + hex_encode(member.salt) + "\"";
  text += ",\"tree_head\":";
  text += tree_head_canonical;
  text += ",\"version\":" + std::to_string(kProofVersion) + "}";
  return text;
}

Result<ReadProof, ProofReadError> read_proof(std::string_view text) {
  JsonReadOptions limits;
  // The limit on values is raised above a pack's own, since a proof wraps a whole pack.
  limits.max_values = kMaxPackJsonValues + 200;  // a pack, a tree head and a path of 64 nodes
  auto parsed = parse_json(text, limits);
  if (!parsed) return proof_fault(ProofFault::kNotJson, parsed.error());
  const Json& proof = *parsed;
  const std::string* format = json_text_member(proof, "format");
  const auto version = unsigned_member(proof, "version");
  // Checked before the unknown members, so a proof of another version is reported as an
  // unsupported format and not as one with a strange member.
  if (format == nullptr || *format != kProofFormat || !version || *version != kProofVersion) {
    auto fault = proof_fault(ProofFault::kUnsupportedFormat,
                             "expected format " + std::string(kProofFormat) + " version " +
                                 std::to_string(kProofVersion));
    // Only sets a hint for the caller; the document is refused either way.
    fault.error.is_pack = json_member(proof, "pack_version") != nullptr;
    return fault;
  }
  // These are the names that proof_text writes, and the two lists must change together.
  if (const auto unknown =
          unknown_member(proof, {"audit_path", "batch_pack", "file_digest", "format", "leaf_index",
                                 "path", "salt", "tree_head", "version"})) {
    return proof_fault(
        ProofFault::kInvalidMember,
        "the proof has a member this version does not know: " + json_quote(*unknown));
  }
  auto member = read_member(proof);
  if (!member) return fail(member.error());
  const Json* batch_pack = json_member(proof, "batch_pack");
  if (batch_pack == nullptr || !batch_pack->is_object()) {
    return proof_fault(ProofFault::kInvalidMember, "batch_pack must be an object");
  }
  const Json* tree_head_value = json_member(proof, "tree_head");
  auto tree_head = read_tree_head(tree_head_value);
  if (!tree_head) return fail(tree_head.error());
  // Neither part can check this alone, so it waits until both are read. From here on the index is
  // below the leaf count, as root_from_audit_path requires.
  if (member->leaf_index >= tree_head->leaf_count) {
    return proof_fault(ProofFault::kInvalidMember, "leaf_index is outside the tree");
  }
  // batch_pack and tree_head_value point into the parsed document, which ends with this function,
  // so their JSON is copied into the result.
  return ReadProof{std::move(*member), *batch_pack, std::move(*tree_head), *tree_head_value};
}

}  // namespace qeb
