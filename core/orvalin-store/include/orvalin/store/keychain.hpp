#pragma once

// The device root key in the OS secret store: one entry addressed by service and account
// whose secret is the 32 raw key bytes. The adapter only reports; what a missing or
// unreadable key means is its callers' decision.
//
// On Linux the store is the Secret Service (gnome-keyring, KWallet's bridge, KeePassXC)
// reached over the session bus. The kernel keyring would lose the key, and with it the
// account, at every reboot. No reachable service and a collection that stays locked are
// errors, never "not found", so that start-up cannot mistake them for a first start.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"
#include "orvalin/store/error.hpp"

namespace orvalin::store {

using RootKey = platform::crypto::SecretArray<32>;

inline constexpr const char* kService = "com.orvalin.messaging";
inline constexpr const char* kAccount = "device-root";

class OrvalinKeychainAdapter {
 public:
  // An entry of the OS store; touches nothing until an operation runs.
  static OrvalinKeychainAdapter os(std::string service, std::string account);
  // A key held in the value itself (tests, tools without a store): provisioning and
  // deletion succeed and change nothing. The key is wiped with the adapter.
  static OrvalinKeychainAdapter in_memory(std::span<const std::uint8_t, 32> key);

  Result<RootKey, KeychainError> root_key() const;
  // Never replaces an entry: any readable secret, whatever its length, answers
  // AlreadyProvisioned and nothing is written.
  Result<void, KeychainError> provision_root_key(std::span<const std::uint8_t, 32> key) const;
  // A missing entry counts as deleted.
  Result<void, KeychainError> delete_root_key() const;

 private:
  struct OsEntry {
    std::string service;
    std::string account;
  };
  using KeySource = std::variant<OsEntry, RootKey>;
  explicit OrvalinKeychainAdapter(KeySource source) : source_(std::move(source)) {}

  KeySource source_;
};

}  // namespace orvalin::store
