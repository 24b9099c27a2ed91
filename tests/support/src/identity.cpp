#include "orvalin/test_support/identity.hpp"

#include <array>

namespace orvalin::test_support {

keys::IdentityKeyPair identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return keys::IdentityKeyPair::from_secret_bytes(seed);
}

keys::AccountId id_of(const keys::IdentityKeyPair& who) {
  return keys::account_id_from_identity_key(who.public_key().to_bytes());
}

}  // namespace orvalin::test_support
