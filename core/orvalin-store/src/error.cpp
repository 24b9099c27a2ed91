/*
 * Builds a KeychainError's two strings from `kind`. Both append `backend` for Keyring and
 * NotUnlocked alone, so text held under another kind shows in neither.
 */
#include "orvalin/store/error.hpp"

namespace orvalin::store {

std::string KeychainError::text() const {
  switch (kind) {
    case KeychainErrorKind::NotFound:
      return "no device key provisioned";
    case KeychainErrorKind::AlreadyProvisioned:
      return "a device key is already provisioned";
    case KeychainErrorKind::Keyring:
      return "keychain backend error: " + backend;
    case KeychainErrorKind::MalformedSecret:
      return "stored device key is not 32 bytes";
    case KeychainErrorKind::NotUnlocked:
      return "the keyring was not unlocked: " + backend;
  }
  // Reached when `kind` holds no enumerator's value, as after a cast. Without a default case,
  // compilers that check enum switches can report an enumerator missing above.
  return "unknown keychain error";
}

std::string KeychainError::debug() const {
  switch (kind) {
    case KeychainErrorKind::NotFound:
      return "NotFound";
    case KeychainErrorKind::AlreadyProvisioned:
      return "AlreadyProvisioned";
    case KeychainErrorKind::Keyring:
      return "Keyring(" + backend + ")";
    case KeychainErrorKind::MalformedSecret:
      return "MalformedSecret";
    case KeychainErrorKind::NotUnlocked:
      return "NotUnlocked(" + backend + ")";
  }
  return "Unknown";
}

}  // namespace orvalin::store
