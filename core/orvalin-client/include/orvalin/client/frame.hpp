#pragma once

// The client frame, the plaintext inside every envelope between two accounts, and the
// envelope header and policy the client seals and opens with.
//
//   kind 1: version (1) ‖ kind (1) ‖ sender account id (32) ‖ ratchet message
//   kind 0: version (1) ‖ kind (0) ‖ sender account id (32) ‖ sender's Olm identity key (32)
//           ‖ sender's device public key (32) ‖ first ratchet message
//
// The frame has no length or padding of its own; the envelope pads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvalin/client/client_error.hpp"
#include "orvalin/keys/keys.hpp"
#include "orvalin/message/envelope.hpp"
#include "orvalin/result.hpp"
#include "orvalin/session/hybrid.hpp"

namespace orvalin::client {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::uint8_t kFrameKindInitiation = 0;
inline constexpr std::uint8_t kFrameKindSession = 1;
// Version byte, kind byte, the sender's account id; a first message then adds the sender's
// Olm identity key and device key, so the recipient can check them against its card.
inline constexpr std::size_t kFrameSenderOffset = 2;
inline constexpr std::size_t kFrameOlmKeyOffset = kFrameSenderOffset + 32;
inline constexpr std::size_t kFrameDeviceKeyOffset = kFrameOlmKeyOffset + 32;
inline constexpr std::size_t kSessionFrameHeaderSize = kFrameOlmKeyOffset;
inline constexpr std::size_t kInitiationFrameHeaderSize = kFrameDeviceKeyOffset + 32;
static_assert(kSessionFrameHeaderSize == 34 && kInitiationFrameHeaderSize == 98);

// The largest frame whose envelope passes the client's policy.
inline constexpr std::size_t kMaxFrameSize = 786172;

// Both frame kinds travel in envelopes of kind 1.
inline constexpr message::EnvelopeHeader kClientEnvelopeHeader = {
    .version = 1,
    .suite = message::kSuite0101,
    .size_a = 32,
    .size_b = 32,
    .size_c = 32,
    .profile_a = 1,
    .profile_b = 1,
    .kind = 1,
    .grade = 0,
    .reserved = 0,
    .payload_len = 0,
};

inline constexpr message::EnvelopePolicy kClientEnvelopePolicy = {
    .profile_a = 1,
    .profile_b = 1,
    .max_ciphertext_len = 768 * 1024,
    .min_suite = message::kSuite0101,
};

// A parsed frame; ratchet borrows the bytes it was parsed from.
struct ClientFrame {
  std::uint8_t kind = kFrameKindSession;
  keys::AccountId sender{};
  // Kind 0 only.
  std::array<std::uint8_t, 32> olm_identity_key{};
  keys::DevicePublicKey device_pub{};
  Bytes ratchet;

  // Version, kind and length, in that order; MalformedFrame for each.
  static Result<ClientFrame, ClientError> parse(Bytes frame);
};

std::vector<std::uint8_t> session_frame(const keys::AccountId& sender, Bytes ratchet_message);
std::vector<std::uint8_t> initiation_frame(const keys::AccountId& sender,
                                           std::span<const std::uint8_t, 32> olm_identity_key,
                                           const keys::DevicePublicKey& device_pub,
                                           Bytes ratchet_message);

// seal_to(recipient, session_frame(sender, session.encrypt(plaintext)->to_bytes())), with
// the frame written once, straight into the envelope, and every layer encrypted in place.
// A plaintext too large for the envelope is refused before the session advances.
Result<std::vector<std::uint8_t>, ClientError> seal_session_frame(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient, const keys::AccountId& sender,
    session::pq_ratchet::HybridRatchetSession& session, Bytes plaintext);

// The frame in an envelope sealed to the recipient's device key; Envelope on failure.
Result<std::vector<std::uint8_t>, ClientError> seal_to(
    std::span<const std::uint8_t, keys::kDeviceKeySize> recipient, Bytes frame);

}  // namespace orvalin::client
