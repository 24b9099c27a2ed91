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
};

// The error of every root-key operation. Only `Keyring` carries the secret store's text,
// which is also its source.
struct KeychainError {
  KeychainErrorKind kind = KeychainErrorKind::Keyring;
  std::string backend;

  static KeychainError keyring(std::string text) {
    return {KeychainErrorKind::Keyring, std::move(text)};
  }

  // What the user reads.
  std::string text() const;
  // The variant's name, with the store's text in parentheses for `Keyring`.
  std::string debug() const;
  bool operator==(const KeychainError&) const = default;
};

}  // namespace orvalin::store
