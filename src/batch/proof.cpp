/*
 * Turns a member proof into JSON text and back, and builds the texts and file names of tree heads
 * and proofs. Writing joins strings in a fixed member order around pack and head texts that are
 * already canonical; the two-level form is cut and extended from the one-level form. Reading
 * parses the text once, settles format and version, refuses unknown names, then checks the member,
 * the pack's type and the tree head. The shard level comes last because it is compared with the
 * head read before it. The first failed check ends the reading with a fault kind and a detail
 * text.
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

// Counted in bytes and with the ".proof.json" suffix, so at most 229 bytes are left for the
// encoded path itself.
constexpr std::size_t kLongestEncodedName = 240;

// Compares ASCII ranges directly, so the locale has no say. Bytes from 0x80 up, which make up the
// non-ASCII characters of UTF-8, fail the test and are escaped one by one.
bool is_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

Failure<ProofReadError> proof_fault(ProofFault fault, std::string detail) {
  return fail(ProofReadError{fault, std::move(detail)});
}

// Leaves out A-F on purpose: hex32 relies on it to refuse uppercase digits, which a hex decoder
// could otherwise let through.
bool is_lowercase_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A text of 64 lowercase hex characters, as 32 bytes. Proofs are written in lowercase only, so a
// text in another case is a changed proof, refused like any other change.
std::optional<Sha256Digest> hex32(const std::string* text) {
  // Null is accepted as "no such text", so callers can pass the result of a member lookup straight
  // in.
  if (text == nullptr || text->size() != 64 ||
      !std::all_of(text->begin(), text->end(), is_lowercase_hex_digit)) {
    return std::nullopt;
  }
  Sha256Digest digest{};
  // The Result is opened without a check because the test above has already established 64
  // characters, an even number, all of them hex digits.
  const Bytes bytes = hex_decode(*text).value();
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// A member of `object` that is a text of 64 lowercase hex characters, as 32 bytes.
std::optional<Sha256Digest> hex32_member(const Json& object, std::string_view name) {
  return hex32(json_text_member(object, name));
}

// A missing member, a negative number such as -1, a fraction such as 1.5 and a number written as
// text all give nullopt; callers turn that into their own message.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  const Json* value = json_member(object, name);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The name of a member of `object` that is not one of `known`, if there is one.
std::optional<std::string> unknown_member(const Json& object,
                                          std::initializer_list<std::string_view> known) {
  // Looks only for names too many. A known name that is missing passes here and has to be caught
  // by the reader of that member.
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) == known.end()) return name;
  }
  return std::nullopt;
}

// Serves both levels: expected_algorithm is what tells a shard's or batch's head from a top tree's
// head, so one put in the other's place is refused. The name is used only to begin the messages.
Result<TreeHead, ProofReadError> read_tree_head(const Json* value,
                                                std::string_view expected_algorithm,
                                                std::string_view name) {
  const auto invalid = [](std::string detail) {
    return proof_fault(ProofFault::kInvalidTreeHead, std::move(detail));
  };
  const std::string tree_head(name);
  if (value == nullptr || !value->is_object()) return invalid(tree_head + " must be an object");
  if (const auto unknown =
          unknown_member(*value, {"algorithm", "batch_id", "leaf_count", "profile", "root"})) {
    return invalid(tree_head + " has a member this version does not know: " + json_quote(*unknown));
  }
  const std::string* algorithm = json_text_member(*value, "algorithm");
  if (algorithm == nullptr || *algorithm != expected_algorithm) {
    return invalid(tree_head + " algorithm must be " + std::string(expected_algorithm));
  }
  const std::string* batch_id = json_text_member(*value, "batch_id");
  const std::string* profile = json_text_member(*value, "profile");
  const auto leaf_count = unsigned_member(*value, "leaf_count");
  const auto root = hex32_member(*value, "root");
  // A leaf_count of 0 has to be refused here, since the callers check an index by index >=
  // leaf_count and a tree without leaves has no valid index. Empty texts for batch_id and profile
  // do pass.
  if (batch_id == nullptr || profile == nullptr || !leaf_count || *leaf_count == 0 || !root) {
    return invalid(tree_head + " needs batch_id, profile, a leaf_count above 0 and a root");
  }
  return TreeHead{*batch_id, *profile, *leaf_count, *root};
}

// A list of at most 64 digests of 64 lowercase hex characters.
std::optional<std::vector<Sha256Digest>> digest_list(const Json* list) {
  // A leaf index has 64 bits and each level uses up one of them, so no path needs more than 64
  // siblings. An empty list is valid and gives an empty vector, which is not the same as nullopt.
  if (list == nullptr || !list->is_array() || list->size() > 64) return std::nullopt;
  std::vector<Sha256Digest> digests;
  for (const Json& node : *list) {
    // get_ref may only be asked for a string when the node is one; any other type becomes a null
    // pointer, which hex32 refuses.
    const auto digest = hex32(node.is_string() ? &node.get_ref<const std::string&>() : nullptr);
    if (!digest) return std::nullopt;
    digests.push_back(*digest);
  }
  return digests;
}

// The second level of a proof of version 2: the shard's place and the top tree's head.
Result<ReadShardLevel, ProofReadError> read_shard_level(const Json& proof,
                                                        const TreeHead& shard_head) {
  const auto invalid = [](std::string detail) {
    return proof_fault(ProofFault::kInvalidMember, std::move(detail));
  };
  ReadShardLevel level;
  const auto index = unsigned_member(proof, "shard_index");
  if (!index) return invalid("shard_index must be a whole number");
  level.place.shard_index = *index;
  auto path = digest_list(json_member(proof, "shard_audit_path"));
  if (!path) return invalid("shard_audit_path must be a list of at most 64 digests");
  level.place.shard_audit_path = std::move(*path);
  // May be null when the member is missing. read_tree_head refuses null, so the dereference
  // further down is reached only with a real object.
  const Json* top_value = json_member(proof, "top_tree_head");
  auto top = read_tree_head(top_value, kShardedTreeAlgorithm, "top_tree_head");
  if (!top) return fail(top.error());
  // The leaves of the top tree are the shards: with a leaf_count of 4, index 3 is the last one
  // accepted and 4 is refused.
  if (level.place.shard_index >= top->leaf_count) {
    return invalid("shard_index is outside the top tree");
  }
  // Both levels have to name the same profile. This is why read_proof reads the shard's own head
  // first and passes it in.
  if (top->profile != shard_head.profile) {
    return proof_fault(ProofFault::kInvalidTreeHead,
                       "the shard's tree_head and the top_tree_head name other profiles");
  }
  level.top_tree_head = std::move(top.value());
  // Keeps a copy of the JSON as parsed next to the decoded head, so that its text can be rendered
  // again without going through TreeHead.
  level.top_tree_head_json = *top_value;
  return level;
}

// Reads the members that both versions share. It checks each one's form; whether leaf_index lies
// inside the tree is left to read_proof, which has the tree head.
Result<MemberProof, ProofReadError> read_member(const Json& proof) {
  const auto invalid = [](std::string detail) {
    return proof_fault(ProofFault::kInvalidMember, std::move(detail));
  };
  MemberProof member;
  const std::string* path = json_text_member(proof, "path");
  // The path must already be in the form tidy_path gives, so that a file has one spelling in
  // proofs. The store looks members up by that same form.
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
  // hex32 returns its 32 bytes as a digest, so they are copied over into the salt's own type.
  std::copy(salt->begin(), salt->end(), member.salt.begin());
  const auto leaf_index = unsigned_member(proof, "leaf_index");
  if (!leaf_index) return invalid("leaf_index must be a whole number");
  member.leaf_index = *leaf_index;
  auto audit_path = digest_list(json_member(proof, "audit_path"));
  if (!audit_path) {
    return invalid(
        "audit_path must be a list of at most 64 digests of 64 lowercase hex characters");
  }
  member.audit_path = std::move(*audit_path);
  return member;
}

}  // namespace

Json tree_head_json(const TreeHead& head) {
  return Json{{"algorithm", std::string(kBatchTreeAlgorithm)},
              {"batch_id", head.batch_id},
              {"leaf_count", head.leaf_count},
              {"profile", head.profile},
              {"root", hex_encode(head.root)}};
}

std::string tree_head_text(const TreeHead& head) { return pretty_json(tree_head_json(head)); }

Json top_tree_head_json(const TreeHead& head) {
  Json json = tree_head_json(head);
  // Replaces the algorithm tree_head_json has set and keeps the other four members. read_tree_head
  // later tells the two kinds of head apart by this value.
  json["algorithm"] = std::string(kShardedTreeAlgorithm);
  return json;
}

std::string top_tree_head_text(const TreeHead& head) {
  return pretty_json(top_tree_head_json(head));
}

// A batch id may contain slashes, which would make directories of a file name: "a/b" becomes
// "a_b_v5_tree.json".
std::string tree_file_name(std::string_view batch_id) {
  std::string name(batch_id);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + "_v5_tree.json";
}

// For example "docs/a b.txt" becomes "docs%2Fa%20b.txt.proof.json" and ".env" becomes
// "%2Eenv.proof.json". A "%" in the path is itself written as "%25", which keeps the code
// reversible.
std::string proof_file_name(std::string_view path) {
  static constexpr std::string_view kSuffix = ".proof.json";
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (is_name_byte(byte) && !(i == 0 && byte == '.')) {
      name.push_back(static_cast<char>(byte));
    } else {
      name.push_back('%');
      // The high four bits come first, then the low four: "/" is 0x2F and gives "2F". The byte has
      // to be unsigned, or the shift of a byte above 0x7F would index outside the digits.
      name.push_back("0123456789ABCDEF"[byte >> 4]);
      name.push_back("0123456789ABCDEF"[byte & 0x0F]);
    }
  }
  // Measured after escaping, when one byte may have become three: 80 escaped bytes take 240, with
  // the suffix 251, so that path is hashed. The hashed name has 1 + 64 + 11 = 76 bytes whatever
  // the path's length.
  if (name.size() + kSuffix.size() > kLongestEncodedName) {
    std::string hashed = "=";
    hashed += sha256_hex(path);
    hashed += kSuffix;
    return hashed;
  }
  return name + std::string(kSuffix);
}

// The pack and head texts are inserted as they are, without parsing, so the whole is canonical
// only if they are. Of the member's own values only the path needs quoting; the others are hex
// digits or numbers. An empty audit path gives "[]".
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

// Lets proof_text write the shared members and then reopens the text before "tree_head", because
// "shard_audit_path", "shard_index" and "top_tree_head" sort between "salt" and "tree_head".
std::string shard_proof_text(const MemberProof& member, const ShardPlace& place,
                             std::string_view batch_pack_canonical,
                             std::string_view shard_head_canonical,
                             std::string_view top_head_canonical) {
  // The members of version 1 and the three of the second level, in byte order of their names.
  std::string text = proof_text(member, batch_pack_canonical, shard_head_canonical);
  const std::string tail = ",\"tree_head\":";
  // The last match is the proof's own member: the batch pack, which could hold such a name, comes
  // earlier, the head that follows has no such member, and quotes inside a text are escaped and
  // cannot match. The cut also removes the version 1 number at the end.
  text.resize(text.rfind(tail));
  text += ",\"shard_audit_path\":[";
  for (std::size_t i = 0; i < place.shard_audit_path.size(); ++i) {
    if (i != 0) text += ',';
    text += '"' + hex_encode(place.shard_audit_path[i]) + '"';
  }
  text += "],\"shard_index\":" + std::to_string(place.shard_index);
  text += ",\"top_tree_head\":";
  text += top_head_canonical;
  text += tail;
  text += shard_head_canonical;
  text += ",\"version\":" + std::to_string(kShardProofVersion) + "}";
  return text;
}

// The order of the checks decides which fault is reported: format and version come before unknown
// members, so a document of another kind is called unsupported and not a proof with a bad member.
Result<ReadProof, ProofReadError> read_proof(std::string_view text) {
  JsonReadOptions limits;
  limits.max_values = kMaxPackJsonValues + 200;  // a pack, a tree head and a path of 64 nodes
  auto parsed = parse_json(text, limits);
  if (!parsed) return proof_fault(ProofFault::kNotJson, parsed.error());
  const Json& proof = *parsed;
  const std::string* format = json_text_member(proof, "format");
  const auto version = unsigned_member(proof, "version");
  // Version 2 is the layout with a second level: a proof without any of its members is of no
  // version this program reads.
  const bool has_shard_level = json_member(proof, "top_tree_head") != nullptr ||
                               json_member(proof, "shard_index") != nullptr ||
                               json_member(proof, "shard_audit_path") != nullptr;
  // A version 2 proof with just one of the three shard members passes here and fails later as
  // kInvalidMember, with a message naming what is wrong. With none of them it is refused here, as
  // version 3 is.
  if (format == nullptr || *format != kProofFormat || !version ||
      (*version != kProofVersion && (*version != kShardProofVersion || !has_shard_level))) {
    auto fault = proof_fault(ProofFault::kUnsupportedFormat,
                             "expected format " + std::string(kProofFormat) + " version " +
                                 std::to_string(kProofVersion));
    // Lets the caller tell a user who passed a pack in place of a proof what happened.
    fault.error.is_pack = json_member(proof, "pack_version") != nullptr;
    return fault;
  }
  const bool sharded = *version == kShardProofVersion;
  // The version 1 list leaves out the three shard members, so a version 1 proof that carries one
  // is refused and not read with that level ignored.
  const auto unknown =
      sharded ? unknown_member(proof, {"audit_path", "batch_pack", "file_digest", "format",
                                       "leaf_index", "path", "salt", "shard_audit_path",
                                       "shard_index", "top_tree_head", "tree_head", "version"})
              : unknown_member(proof, {"audit_path", "batch_pack", "file_digest", "format",
                                       "leaf_index", "path", "salt", "tree_head", "version"});
  if (unknown) {
    return proof_fault(
        ProofFault::kInvalidMember,
        "the proof has a member this version does not know: " + json_quote(*unknown));
  }
  auto member = read_member(proof);
  if (!member) return fail(member.error());
  // Only the type is checked here; the pack's content is passed on as it was parsed.
  const Json* batch_pack = json_member(proof, "batch_pack");
  if (batch_pack == nullptr || !batch_pack->is_object()) {
    return proof_fault(ProofFault::kInvalidMember, "batch_pack must be an object");
  }
  const Json* tree_head_value = json_member(proof, "tree_head");
  auto tree_head = read_tree_head(tree_head_value, kBatchTreeAlgorithm, "tree_head");
  if (!tree_head) return fail(tree_head.error());
  // The first point where both numbers are known. With 5 leaves, indexes 0 to 4 pass.
  if (member->leaf_index >= tree_head->leaf_count) {
    return proof_fault(ProofFault::kInvalidMember, "leaf_index is outside the tree");
  }
  // The pointers lead into the parsed document, which ends with this function, so the pack and the
  // head's JSON are copied into the result. The shard level starts empty and stays so for version
  // 1.
  ReadProof read{std::move(*member), *batch_pack, std::move(*tree_head), *tree_head_value, {}};
  if (sharded) {
    auto level = read_shard_level(proof, read.tree_head);
    if (!level) return fail(level.error());
    read.shard = std::move(level.value());
  }
  return read;
}

}  // namespace qeb
