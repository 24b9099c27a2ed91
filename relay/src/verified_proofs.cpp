#include "orvalin/relay/verified_proofs.hpp"

namespace orvalin::relay {

// The signature's first bytes are a hash of the key and the message, so the proofs spread
// over the table; one made to collide only pushes another out.
std::size_t VerifiedProofs::slot_of(const Proof& proof) noexcept {
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof(h); ++i)
    h = (h << 8) | proof.signature[i];
  return h % kSlots;
}

bool VerifiedProofs::contains(const Proof& proof) {
  std::lock_guard lock(mu_);
  const auto& held = slots_[slot_of(proof)];
  return held && *held == proof;
}

void VerifiedProofs::add(const Proof& proof) {
  std::lock_guard lock(mu_);
  slots_[slot_of(proof)] = proof;
}

}  // namespace orvalin::relay
