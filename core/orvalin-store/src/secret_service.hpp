#pragma once

// The few Secret Service calls the adapter needs, each on a connection of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"
#include "orvalin/store/error.hpp"

namespace orvalin::store::detail {

// Errors carry the store's own texts (or ours for a collection that stays locked), as
// `NotUnlocked` where the keyring stayed locked or was not made, else as `Keyring`.
// Nothing when no entry matches.
Result<std::optional<platform::crypto::SecretBytes>, KeychainError> lookup_secret(
    const std::string& service, const std::string& account);
Result<void, KeychainError> store_secret(const std::string& service, const std::string& account,
                                         std::span<const std::uint8_t> secret);
// Success when nothing matched.
Result<void, KeychainError> clear_secret(const std::string& service, const std::string& account);

}  // namespace orvalin::store::detail
