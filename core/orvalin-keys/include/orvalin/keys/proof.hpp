#pragma once

// Proof-of-possession messages: the exact bytes the identity key signs so that the
// relay knows a request comes from the holder of that key. The relay rebuilds the same
// bytes with the message builders and verifies with IdentityPublicKey::verify.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "orvalin/keys/keys.hpp"

namespace orvalin::keys {

inline constexpr std::string_view kUsernameClaimLabel = "orvalin-username-claim-pop-v1";
inline constexpr std::string_view kPairingPublishLabel = "orvalin-pairing-publish-pop-v1";
inline constexpr std::string_view kDirectoryPublishLabel = "orvalin-directory-publish-pop-v1";
inline constexpr std::string_view kRelayRouteLabel = "orvalin-relay-route-pop-v1";
// The code byte of the relay-route message that proves the right to read one's own route.
inline constexpr std::uint8_t kRelayRouteReadCode = 1;
// The relay's reason for a message it cannot take yet: the client keeps it and hands it over
// again later.
inline constexpr std::string_view kItemAlreadyPendingReason = "item_already_pending";
// The relay's reason when its store as a whole is full: not this sender's doing, and it
// passes as messages are delivered or expire, so the client keeps the message too.
inline constexpr std::string_view kStorageFullReason = "storage_full";
// How far from the relay's clock the time of a route proof may be.
inline constexpr std::int64_t kRouteProofWindowS = 300;
// The relay's reason for a poll whose route proof is older than one it already took for the
// route, answered with status 409 and that time as "newest_proof_s": the client proves
// again just past it instead of reading an empty queue.
inline constexpr std::string_view kRouteProofSupersededReason = "route_proof_superseded";
inline constexpr std::string_view kNewestProofField = "newest_proof_s";

// label ‖ route id (offset 26) ‖ code (offset 58) ‖ timestamp, 64-bit little-endian (offset 59).
inline constexpr std::size_t kRelayRouteMessageSize = 67;
using RelayRouteMessage = std::array<std::uint8_t, kRelayRouteMessageSize>;

// label ‖ the username's bytes, signed as given (pass the output of normalize_username).
std::vector<std::uint8_t> username_claim_message(Bytes username);
// label ‖ the published bytes (the contact card JSON).
std::vector<std::uint8_t> pairing_publish_message(Bytes data);
std::vector<std::uint8_t> directory_publish_message(Bytes data);
RelayRouteMessage relay_route_message(std::span<const std::uint8_t, 32> route_id, std::uint8_t code,
                                      std::int64_t timestamp) noexcept;

Signature sign_username_claim(const IdentityKeyPair& identity, Bytes username);
Signature sign_pairing_publish(const IdentityKeyPair& identity, Bytes data);
Signature sign_directory_publish(const IdentityKeyPair& identity, Bytes data);
Signature sign_relay_route_pop(const IdentityKeyPair& identity,
                               std::span<const std::uint8_t, 32> route_id, std::uint8_t code,
                               std::int64_t timestamp) noexcept;

}  // namespace orvalin::keys
