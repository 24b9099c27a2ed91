/*
 * Carries out the root-key operations on whichever alternative `source_` holds. A held RootKey is
 * answered on the spot, while an OsEntry goes to the detail functions, whose errors pass through
 * unchanged. Nothing is cached, so each call on an OsEntry asks the store again.
 */
#include "orvalin/store/keychain.hpp"

#include <utility>

#include "secret_service.hpp"

namespace orvalin::store {

OrvalinKeychainAdapter OrvalinKeychainAdapter::os(std::string service, std::string account) {
  return OrvalinKeychainAdapter(OsEntry{std::move(service), std::move(account)});
}

OrvalinKeychainAdapter OrvalinKeychainAdapter::in_memory(std::span<const std::uint8_t, 32> key) {
  return OrvalinKeychainAdapter(RootKey(key));
}

Result<RootKey, KeychainError> OrvalinKeychainAdapter::root_key() const {
  if (const auto* held = std::get_if<RootKey>(&source_)) return held->clone();
  const auto& entry = std::get<OsEntry>(source_);
  auto secret = detail::lookup_secret(entry.service, entry.account);
  if (!secret) return Err{std::move(secret).error()};
  // Two layers: the Result failed above if the store could not answer; an empty optional here
  // means it answered and no entry matched.
  if (!*secret) return Err{KeychainError{KeychainErrorKind::NotFound, {}}};
  const auto& bytes = **secret;
  // Must precede the span below, which takes 32 bytes from data() unchecked: a 31-byte secret
  // would be read past its end.
  if (bytes.size() != RootKey::size())
    return Err{KeychainError{KeychainErrorKind::MalformedSecret, {}}};
  return RootKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

Result<void, KeychainError> OrvalinKeychainAdapter::provision_root_key(
    std::span<const std::uint8_t, 32> key) const {
  if (std::holds_alternative<RootKey>(source_)) return {};
  const auto& entry = std::get<OsEntry>(source_);
  auto existing = detail::lookup_secret(entry.service, entry.account);
  if (!existing) return Err{std::move(existing).error()};
  // Presence alone decides, not length. libsecret updates an item whose attributes match, so
  // without this check the store call would overwrite the existing key.
  if (*existing) return Err{KeychainError{KeychainErrorKind::AlreadyProvisioned, {}}};
  if (auto stored = detail::store_secret(entry.service, entry.account, key); !stored)
    return Err{std::move(stored).error()};
  return {};
}

Result<void, KeychainError> OrvalinKeychainAdapter::delete_root_key() const {
  if (std::holds_alternative<RootKey>(source_)) return {};
  const auto& entry = std::get<OsEntry>(source_);
  if (auto cleared = detail::clear_secret(entry.service, entry.account); !cleared)
    return Err{std::move(cleared).error()};
  return {};
}

}  // namespace orvalin::store
