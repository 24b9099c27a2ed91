#pragma once

// Fixed identities for tests that need the same account in every run.

#include <cstdint>

#include "orvalin/keys/keys.hpp"

namespace orvalin::test_support {

// The identity whose 32-byte secret is `fill` repeated.
keys::IdentityKeyPair identity(std::uint8_t fill);
keys::AccountId id_of(const keys::IdentityKeyPair& who);

}  // namespace orvalin::test_support
