#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orvalin::store {

enum class KeychainErrorKind : std::uint8_t {
  NotFound,            // "no device key provisioned"
  AlreadyProvisioned,  // "a device key is already provisioned"
  Keyring,             // "keychain backend error: " and the secret store's text
  MalformedSecret,     // "stored device key is not 32 bytes"
  // A Secret Service answered, but the keyring that holds (or is to hold) the key stayed
  // locked or was not made: its prompt was dismissed, or it could not be shown.
  NotUnlocked,  // "the keyring was not unlocked: " and the secret store's text
};

// The error of every root-key operation. Only `Keyring` and `NotUnlocked` carry the secret
// store's text, which is also its source.
struct KeychainError {
  KeychainErrorKind kind = KeychainErrorKind::Keyring;
  std::string backend;

  static KeychainError keyring(std::string text) {
    return {KeychainErrorKind::Keyring, std::move(text)};
  }
  static KeychainError not_unlocked(std::string text) {
    return {KeychainErrorKind::NotUnlocked, std::move(text)};
  }

  // What the user reads.
  std::string text() const;
  // The variant's name, with the store's text in parentheses where it carries one.
  std::string debug() const;
  bool operator==(const KeychainError&) const = default;
};

}  // namespace orvalin::store
