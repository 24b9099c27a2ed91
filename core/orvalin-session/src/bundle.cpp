/*
 * Builds, checks and converts the signed pre-key bundle. bundle_tbs() lays the signed fields out
 * as one byte string, and verify() rebuilds that string to check the signature before it ties the
 * account id to the identity key. to_json() writes through each_field(); from_json() sorts a
 * parsed value into an array of field pointers, while read() fills the fields straight from a pull
 * reader. Both readers settle only the shape of the data, so a bundle that parses still has to
 * pass verify().
 */
#include <algorithm>
#include <type_traits>

#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/session/session.hpp"

namespace orvalin::session {

namespace json = platform::json;

namespace {

constexpr std::size_t kFieldCount = SignedPreKeyBundle::kFieldNames.size();
// The position of "fallback" in kFieldNames. It has to move with that list, as do the plain
// indices 6 and 7 in from_json().
constexpr std::size_t kFallbackField = 5;

// resize and copy: g++ 12 warns falsely (stringop-overflow) on a range insert here.
void append(std::vector<std::uint8_t>& out, Bytes bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::vector<std::uint8_t> bundle_tbs(const keys::AccountId& account_id, const Key32& curve25519,
                                     const Key32& ed25519, const Key32& one_time_key,
                                     const std::optional<Key32>& fallback, Bytes pq_kem) {
  std::vector<std::uint8_t> out;
  // The 33 covers a present fallback with its tag byte. With a 1184-byte pq_kem the result is 24 +
  // 128 + 1 + 4 + 1184 = 1341 bytes without a fallback and 1373 with one.
  out.reserve(kBundleLabel.size() + 4 * 32 + 33 + 4 + pq_kem.size());
  append(out, platform::crypto::as_bytes(kBundleLabel));
  append(out, account_id);
  append(out, curve25519);
  append(out, ed25519);
  append(out, one_time_key);
  // The tag byte keeps the two cases apart in the signed bytes, so a missing fallback cannot be
  // read as the start of pq_kem's length.
  if (fallback) {
    out.push_back(0x01);
    append(out, *fallback);
  } else {
    out.push_back(0x00);
  }
  // Little-endian length, as pq_kem is the one field here without a fixed size: 1184 is 0x04A0 and
  // gives A0 04 00 00.
  const auto len = static_cast<std::uint32_t>(pq_kem.size());
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  append(out, pq_kem);
  return out;
}

Result<void, SessionError> SignedPreKeyBundle::verify() const {
  auto identity = keys::IdentityPublicKey::from_bytes(identity_ed25519);
  if (!identity) return Err(SessionError::InvalidPublicKey);
  // Only the length here; whether the bytes are a valid key is checked when a session
  // is initiated from the bundle.
  if (pq_kem.size() != keys::kMlKemPublicKeySize) return Err(SessionError::InvalidPublicKey);
  const auto tbs = bundle_tbs(account_id, curve25519, ed25519, one_time_key, fallback, pq_kem);
  if (!identity->verify(tbs, signature).ok()) return Err(SessionError::BundleSignatureInvalid);
  // The signature only shows that the holder of identity_ed25519 signed this account id. Without
  // the comparison, a bundle signed with one identity key could name the account of another.
  if (keys::account_id_from_identity_key(identity_ed25519) != account_id)
    return Err(SessionError::BundleAccountIdMismatch);
  return {};
}

json::Value SignedPreKeyBundle::to_json() const {
  json::Value v = json::Value::object();
  each_field(*this, [&](std::size_t i, const auto& field) {
    // The optional needs its own branch: an absent fallback is written as null, so the object
    // holds all eight names either way.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<Key32>>) {
      v[kFieldNames[i]] = field ? json::from_bytes(*field) : json::Value(nullptr);
    } else {
      v[kFieldNames[i]] = json::from_bytes(field);
    }
    return true;
  });
  return v;
}

std::string SignedPreKeyBundle::to_json_text() const {
  return json::dump(to_json());
}

Result<SignedPreKeyBundle, BundleJsonError> SignedPreKeyBundle::from_json(
    const json::Value& value) {
  // One slot per name, pointing into value; null means the member was not there. Both forms fill
  // the same slots, so the checks below serve objects and arrays alike.
  const json::Value* fields[kFieldCount] = {};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto* name = std::find(std::begin(kFieldNames), std::end(kFieldNames), it.key());
      if (name != std::end(kFieldNames)) fields[name - std::begin(kFieldNames)] = &it.value();
    }
  } else if (value.is_array() && value.size() == kFieldCount) {
    for (std::size_t i = 0; i < kFieldCount; ++i)
      fields[i] = &value[i];
  } else {
    return Err(BundleJsonError::NotARecord);
  }

  SignedPreKeyBundle b;
  // Must follow the order of kFieldNames, since entry i is read from fields[i].
  Key32* fixed[] = {&b.account_id, &b.identity_ed25519, &b.curve25519, &b.ed25519, &b.one_time_key};
  for (std::size_t i = 0; i < std::size(fixed); ++i) {
    if (!fields[i]) return Err(BundleJsonError::MissingKey);
    auto bytes = json::to_stored_byte_array<32>(*fields[i]);
    if (!bytes) return Err(BundleJsonError::BadField);
    *fixed[i] = *bytes;
  }
  // A missing fallback and a null one both leave b.fallback empty.
  if (const auto* f = fields[kFallbackField]; f && !f->is_null()) {
    auto bytes = json::to_stored_byte_array<32>(*f);
    if (!bytes) return Err(BundleJsonError::BadField);
    b.fallback = *bytes;
  }
  if (!fields[6] || !fields[7]) return Err(BundleJsonError::MissingKey);
  auto pq_kem = json::to_stored_bytes(*fields[6]);
  if (!pq_kem) return Err(BundleJsonError::BadField);
  b.pq_kem = std::move(*pq_kem);
  // Read without a fixed length, so that a well-formed signature of the wrong size gets
  // SignatureLength and not BadField.
  auto signature = json::to_stored_bytes(*fields[7]);
  if (!signature) return Err(BundleJsonError::BadField);
  if (signature->size() != b.signature.size()) return Err(BundleJsonError::SignatureLength);
  std::copy(signature->begin(), signature->end(), b.signature.begin());
  return b;
}

bool SignedPreKeyBundle::read(json::Reader& r, SignedPreKeyBundle& out) {
  // Filled in place of out, which is assigned only after all checks pass and so keeps its old
  // value on failure.
  SignedPreKeyBundle b;
  bool seen[kFieldCount] = {};
  const auto read_field = [&](std::size_t i) {
    seen[i] = true;
    // Members other than i return true, which lets the walk reach i; a false from the reader ends
    // it and becomes the result.
    return each_field(b, [&](std::size_t at, auto& field) {
      if (at != i) return true;
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::optional<Key32>>) {
        if (r.next_is_null()) return r.null();
        return r.bytes(std::span(field.emplace()));
      } else {
        return r.bytes(field);
      }
    });
  };
  bool ok;
  if (r.next_is_array()) {
    std::size_t n = 0;
    // A ninth value has i == 8 and fails before it is read. Too few values, say seven, pass the
    // callback and are caught by the count below.
    ok = r.array([&](std::size_t i) {
      ++n;
      return i < kFieldCount && read_field(i);
    });
    ok = ok && n == kFieldCount;
  } else {
    ok = r.object([&](std::string_view name) {
      const auto* field = std::find(std::begin(kFieldNames), std::end(kFieldNames), name);
      if (field == std::end(kFieldNames)) return r.skip();
      return read_field(static_cast<std::size_t>(field - std::begin(kFieldNames)));
    });
  }
  // Only the fallback may be left out.
  for (std::size_t i = 0; i < kFieldCount; ++i)
    ok = ok && (seen[i] || i == kFallbackField);
  if (!ok) return false;
  out = std::move(b);
  return true;
}

Result<SignedPreKeyBundle, BundleJsonError> SignedPreKeyBundle::from_json_text(
    std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    return Err(value.error() == json::JsonError::DuplicateKey ? BundleJsonError::DuplicateKey
                                                              : BundleJsonError::Syntax);
  }
  return from_json(*value);
}

}  // namespace orvalin::session
