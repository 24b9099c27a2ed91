/*
 * Builds the JSON bodies sent to the relay and decodes what it answers. The writers fill an object
 * with hex strings, numbers and flags and serialize it through dump_or_die. The readers parse a
 * body, take members out through typed helpers, and return a value or a malformed error; those for
 * a refusal's reason, a superseded proof or a claim fall back to a default or to nothing instead.
 * No state is kept between calls, so they may run in any order.
 */
#include "transport/wire.hpp"

#include <algorithm>
#include <limits>

#include "orvalin/fatal.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/json/json.hpp"

// Reads one field of an answer; the first failing field ends the read.
#define READ_FIELD(var, expr)                                     \
  auto var##_result = (expr);                                     \
  if (!var##_result) return Err(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

namespace orvalin::client::transport {

TransportResult<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  auto bytes = platform::crypto::from_hex(text);
  if (!bytes) return Err(TransportError::malformed());
  return std::move(*bytes);
}

namespace detail {
namespace {

namespace json = platform::json;
using json::Value;

// An exception here, lack of memory included, ends the program with the invariant's text. It does
// not reach the no_throw around the caller, so it never turns into a TransportError.
std::string dump_or_die(const Value& body, const char* invariant) {
  try {
    return json::dump(body);
  } catch (...) {
    fatal(invariant);
  }
}

// The top-level value of a body; a body that is no JSON at all has none.
std::optional<Value> parse_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A member of the top-level object; a top-level value that is no object has none.
const Value* member(const Value& top, const char* key) {
  // The type is tested before the search because valid JSON need not be an object: the body "[1]"
  // parses but has no members. The pointer returned points into `top`, which must outlive it.
  if (!top.is_object()) return nullptr;
  const auto it = top.find(key);
  return it == top.end() ? nullptr : &*it;
}

// A missing member, a JSON null and a number all fail alike, before get_ref asks for a string.
TransportResult<std::vector<std::uint8_t>> hex_member(const Value& top, const char* key) {
  const Value* v = member(top, key);
  if (v == nullptr || !v->is_string()) return Err(TransportError::malformed());
  return hex_decode(v->get_ref<const std::string&>());
}

template <std::size_t N>
TransportResult<std::array<std::uint8_t, N>> hex_member_fixed(const Value& top, const char* key) {
  auto bytes = hex_member(top, key);
  if (!bytes) return Err(std::move(bytes).error());
  // The length must match exactly before the copy, which would otherwise overrun the array or
  // leave part of it unset. For N = 32 the text needs 64 hex digits; 62 digits decode to 31 bytes
  // and are refused.
  if (bytes->size() != N) return Err(TransportError::malformed());
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Covers the whole unsigned range, up to 18446744073709551615. Negative numbers, fractions and
// numbers written as strings are malformed.
TransportResult<std::uint64_t> u64_member(const Value& top, const char* key) {
  const Value* v = member(top, key);
  if (v != nullptr && v->is_number_unsigned()) return v->get<std::uint64_t>();
  // "-0" parses as a signed zero, which is still a non-negative integer.
  if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return Err(TransportError::malformed());
}

TransportResult<std::int64_t> i64_member(const Value& top, const char* key) {
  const Value* v = member(top, key);
  if (v != nullptr && v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // The parser holds non-negative numbers as unsigned, so the upper bound is checked before the
    // cast. 9223372036854775807 passes; one more would turn negative and is refused.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Err(TransportError::malformed());
    return static_cast<std::int64_t>(n);
  }
  if (v != nullptr && v->is_number_integer()) return v->get<std::int64_t>();
  return Err(TransportError::malformed());
}

}  // namespace

std::string hex_encode(Bytes bytes) {
  return platform::crypto::to_hex(bytes);
}

// Compares against ASCII ranges, so the result does not depend on the locale, and spaces, dashes
// and non-ASCII bytes drop out. "pair-1 " becomes "PAIR1"; a text of punctuation alone becomes
// empty, which fetch_pairing takes as no code.
std::string clean_pairing_code(std::string_view code) {
  std::string out;
  for (const char c : code) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// The delivery hints every submit carries. The relay reads only the route, the ciphertext
// and the replay token, so the hints are fixed: every sender's body has the same shape.
constexpr std::int64_t kHintMaxCiphertextLen = 1 << 20;  // 1 MiB, the relay's own limit
// 86400 seconds, one day; the lifetime asked for below is 300 seconds, well within it.
constexpr std::int64_t kHintMaxQueueTtlS = 24 * 3600;
constexpr std::int64_t kHintPaddingBucket = 3;
constexpr std::int64_t kHintQueueTtlS = 300;
constexpr std::int64_t kHintReasonCode = 0;  // accepted, no refusal
// A constant sealed header: 96 bytes of 0x05, as hex.
constexpr std::size_t kSealedHeaderBytes = 96;

std::string submit_body(Route route, Bytes ciphertext,
                        std::span<const std::uint8_t, 32> replay_token) {
  // Members are inserted in ascending byte order of their names; the relay and any
  // signature over the body see one canonical text.
  Value outbound = Value::object();
  outbound["accepted"] = true;
  outbound["can_persist_ciphertext"] = true;
  outbound["can_send"] = true;
  outbound["reason_code"] = kHintReasonCode;
  outbound["requires_user_action"] = false;

  // A new member must go in at its sorted place: "max_ciphertext_len" stands before
  // "max_queue_ttl_s" because "c" sorts before "q". The nested object above keeps the same order
  // for its own names.
  Value body = Value::object();
  body["ciphertext"] = hex_encode(ciphertext);
  body["max_ciphertext_len"] = kHintMaxCiphertextLen;
  body["max_queue_ttl_s"] = kHintMaxQueueTtlS;
  body["outbound_send"] = std::move(outbound);
  body["padding_bucket"] = kHintPaddingBucket;
  body["queue_ttl_s"] = kHintQueueTtlS;
  body["replay_token"] = hex_encode(replay_token);
  body["route_id"] = hex_encode(route);
  // Comes out as 192 hex characters, the same in every submit.
  body["sealed_header"] = hex_encode(std::vector<std::uint8_t>(kSealedHeaderBytes, 0x05));
  return dump_or_die(body, "submit body serializes");
}

// Directory and pairing uploads share this body; `invariant` is the text the program ends with if
// serializing fails, and tells the two apart.
std::string publish_body(PublicKeyBytes identity_pub, Bytes card, SignatureBytes pop_sig,
                         const char* invariant) {
  Value body = Value::object();
  body["card"] = hex_encode(card);
  body["identity_pub"] = hex_encode(identity_pub);
  body["pop_sig"] = hex_encode(pop_sig);
  return dump_or_die(body, invariant);
}

std::string claim_body(PublicKeyBytes identity_pub, std::string_view username,
                       SignatureBytes pop_sig) {
  Value body = Value::object();
  body["identity_pub"] = hex_encode(identity_pub);
  body["pop_sig"] = hex_encode(pop_sig);
  // Copied unchanged, so the text sent is the one the caller signed for.
  body["username"] = std::string(username);
  return dump_or_die(body, "claim body serializes");
}

TransportResult<std::vector<std::uint8_t>> read_card(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return Err(TransportError::malformed());
  // Only the hex is decoded here; whether the bytes form a valid card is for the caller to find
  // out.
  return hex_member(*top, "card");
}

TransportResult<std::vector<std::uint8_t>> read_ciphertext(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return Err(TransportError::malformed());
  return hex_member(*top, "ciphertext");
}

TransportResult<std::string> read_pairing_code(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return Err(TransportError::malformed());
  const Value* code = member(*top, "code");
  if (code == nullptr || !code->is_string()) return Err(TransportError::malformed());
  // The code is returned as the relay wrote it, without the cleaning that typed codes get.
  return code->get<std::string>();
}

// Returns an outcome and no error, because it runs after a 2xx, when the claim already stands. An
// unreadable body, or a "created" holding the string "true", gives AlreadyOwned.
UsernameClaimOutcome read_claim(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return UsernameClaimOutcome::AlreadyOwned;
  const Value* created = member(*top, "created");
  if (created != nullptr && created->is_boolean() && created->get<bool>())
    return UsernameClaimOutcome::Created;
  return UsernameClaimOutcome::AlreadyOwned;
}

TransportResult<UsernameLookup> read_lookup(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return Err(TransportError::malformed());
  READ_FIELD(account_id, hex_member_fixed<32>(*top, "account_id"));
  READ_FIELD(epoch, u64_member(*top, "epoch"));
  // Taken at any length, unlike the root hash of a tree head, which must be 32 bytes.
  READ_FIELD(root_hash, hex_member(*top, "root_hash"));
  const Value* proof = member(*top, "proof");
  if (proof == nullptr) return Err(TransportError::malformed());
  // The proof may be any JSON value, even null, and is passed on as text without being looked
  // into. It is serialized anew, so its spacing may differ from the relay's.
  return UsernameLookup{account_id, epoch, std::move(root_hash), json::dump(*proof)};
}

TransportResult<KtPublicKeys> read_kt_public_keys(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return Err(TransportError::malformed());
  // The VRF key may have any length, while the log key must be 32 bytes.
  READ_FIELD(vrf, hex_member(*top, "vrf_public_key"));
  READ_FIELD(log, hex_member_fixed<32>(*top, "log_public_key"));
  return KtPublicKeys{std::move(vrf), log};
}

TransportResult<SignedTreeHead> read_tree_head(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return Err(TransportError::malformed());
  READ_FIELD(tree_size, u64_member(*top, "tree_size"));
  READ_FIELD(root_hash, hex_member_fixed<32>(*top, "root_hash"));
  READ_FIELD(timestamp_s, i64_member(*top, "timestamp_s"));
  // 64 bytes, so 128 hex digits. Only the length is checked here, not the signature itself.
  READ_FIELD(log_signature, hex_member_fixed<64>(*top, "log_signature"));
  return SignedTreeHead{tree_size, root_hash, timestamp_s, log_signature};
}

// Ignores the other fields, so an answer whose hashes or signature do not decode can still serve
// to measure the clock.
std::optional<std::int64_t> read_tree_head_time(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return std::nullopt;
  auto t = i64_member(*top, "timestamp_s");
  if (!t) return std::nullopt;
  return *t;
}

std::optional<std::int64_t> read_superseded(std::string_view body) {
  const auto top = parse_body(body);
  if (!top) return std::nullopt;
  // The reason is compared before the time is read, so a refusal for another cause yields nothing
  // even if it carries a time.
  const Value* reason = member(*top, "reason");
  if (reason == nullptr || !reason->is_string() ||
      reason->get_ref<const std::string&>() != keys::kRouteProofSupersededReason)
    return std::nullopt;
  // The constant is a literal, so its data ends in a NUL.
  auto newest = i64_member(*top, keys::kNewestProofField.data());
  if (!newest) return std::nullopt;
  return *newest;
}

// A reason is returned word for word, even an empty one. "rejected" stands in when the body is no
// JSON object or its reason is missing or no string.
std::string reason_of_body(std::string_view body) {
  const auto top = parse_body(body);
  if (top) {
    const Value* reason = member(*top, "reason");
    if (reason != nullptr && reason->is_string()) return reason->get<std::string>();
  }
  return "rejected";
}

}  // namespace detail

std::string reason_of(const platform::http::Response& response) {
  // A body that failed to arrive whole is not searched for a reason.
  if (response.body_error) return "rejected";
  return detail::reason_of_body(response.body);
}

}  // namespace orvalin::client::transport
