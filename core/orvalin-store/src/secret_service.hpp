#pragma once

// The few Secret Service calls the adapter needs, each on a connection of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::store::detail {

// Errors are the store's own texts (or ours for a collection that stays locked).
// Nothing when no entry matches.
Result<std::optional<platform::crypto::SecretBytes>, std::string> lookup_secret(
    const std::string& service, const std::string& account);
Result<void, std::string> store_secret(const std::string& service, const std::string& account,
                                       std::span<const std::uint8_t> secret);
// Success when nothing matched.
Result<void, std::string> clear_secret(const std::string& service, const std::string& account);

}  // namespace orvalin::store::detail
