#pragma once

// What goes over the wire to the relay: request bodies and paths, and the readers of
// the relay's answers. Pure functions, so tests and the fuzzer reach them directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/client/transport.hpp"

namespace orvalin::client::transport::detail {

std::string hex_encode(Bytes bytes);

// The letters and digits of a typed pairing code, in order and in upper case.
std::string clean_pairing_code(std::string_view code);

std::string submit_body(Route route, Bytes ciphertext,
                        std::span<const std::uint8_t, 32> replay_token);
// The body of both "/directory/publish" and "/pair/publish".
std::string publish_body(PublicKeyBytes identity_pub, Bytes card, SignatureBytes pop_sig,
                         const char* invariant);
std::string claim_body(PublicKeyBytes identity_pub, std::string_view username,
                       SignatureBytes pop_sig);

// Readers of a success answer's body. A body that is not JSON, or lacks a field, or has
// one of the wrong type, hex or length, is Malformed.
TransportResult<std::vector<std::uint8_t>> read_card(std::string_view body);
TransportResult<std::vector<std::uint8_t>> read_ciphertext(std::string_view body);
TransportResult<std::string> read_pairing_code(std::string_view body);
// Created only for a top-level "created" of true; every other body means AlreadyOwned.
UsernameClaimOutcome read_claim(std::string_view body);
TransportResult<UsernameLookup> read_lookup(std::string_view body);
TransportResult<KtPublicKeys> read_kt_public_keys(std::string_view body);
TransportResult<SignedTreeHead> read_tree_head(std::string_view body);
// Only the tree head's "timestamp_s", as proof_time needs it.
std::optional<std::int64_t> read_tree_head_time(std::string_view body);
// The time in the body of a poll refused with kRouteProofSupersededReason; nothing for any
// other body.
std::optional<std::int64_t> read_superseded(std::string_view body);
// The reason of a refused answer's body, "rejected" when it has none.
std::string reason_of_body(std::string_view body);

}  // namespace orvalin::client::transport::detail
