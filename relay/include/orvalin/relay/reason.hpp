#pragma once

// Every refusal the relay answers with: its HTTP status and the reason the client reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvalin/error_list.hpp"
#include "orvalin/keys/proof.hpp"

namespace orvalin::relay {

#define ORVALIN_RELAY_REASONS(X)                                      \
  X(MalformedJson, 400, "malformed_json")                             \
  X(BadCard, 400, "bad_card")                                         \
  X(CardTooLarge, 413, "card_too_large")                              \
  X(BadIdentityPub, 400, "bad_identity_pub")                          \
  X(BadPopSig, 400, "bad_pop_sig")                                    \
  X(BadSignature, 403, "bad_signature")                               \
  X(MethodNotAllowed, 405, "method_not_allowed")                      \
  X(NotFound, 404, "not_found")                                       \
  X(InternalError, 500, "internal_error")                             \
  X(RateLimited, 429, "rate_limited")                                 \
  X(StorageUnavailable, 503, "storage_unavailable")                   \
  X(CardReplaced, 409, "card_replaced")                               \
  X(BadAccountId, 400, "bad_account_id")                              \
  X(BadCode, 400, "bad_code")                                         \
  X(BadUsername, 400, "bad_username")                                 \
  X(UsernameNotNormalized, 400, "username_not_normalized")            \
  X(Unavailable, 503, "unavailable")                                  \
  X(UsernameTaken, 409, "username_taken")                             \
  X(AccountHasUsername, 403, "account_has_username")                  \
  X(BadRouteId, 400, "bad_route_id")                                  \
  X(BadCiphertext, 400, "bad_ciphertext")                             \
  X(CiphertextTooLarge, 413, "ciphertext_too_large")                  \
  X(BadReplayToken, 400, "bad_replay_token")                          \
  /* A submit the store could not take; the client tries it again. */ \
  X(ItemAlreadyPending, 503, keys::kItemAlreadyPendingReason)         \
  /* The whole store is full; the client keeps it too. */             \
  X(StorageFull, 507, keys::kStorageFullReason)                       \
  X(BadRoute, 400, "bad_route")                                       \
  X(QueueEmpty, 404, "queue_empty")                                   \
  X(MissingRouteProof, 401, "missing_route_proof")                    \
  X(BadIdentityKey, 401, "bad_identity_key")                          \
  X(BadTimestamp, 401, "bad_timestamp")                               \
  X(StaleRouteProof, 401, "stale_route_proof")                        \
  /* A sound proof older than one taken for the route. */             \
  X(RouteProofSuperseded, 409, keys::kRouteProofSupersededReason)     \
  X(RouteMismatch, 401, "route_mismatch")                             \
  X(BadRouteProof, 401, "bad_route_proof")                            \
  X(BodyTooLarge, 413, "body_too_large")                              \
  X(Busy, 503, "busy")                                                \
  X(HeadersTooLarge, 431, "headers_too_large")                        \
  X(BadRequest, 400, "bad_request")

enum class Reason : std::uint8_t { ORVALIN_RELAY_REASONS(ORVALIN_LIST_NAME) };

// A row of the refusal list or of the pending list, indexed by its enum.
struct RefusalRow {
  unsigned status;
  std::string_view text;
};

inline constexpr RefusalRow kReasonRows[] = {ORVALIN_RELAY_REASONS(ORVALIN_LIST_ROW)};

constexpr unsigned status_of(Reason reason) noexcept {
  return kReasonRows[static_cast<std::size_t>(reason)].status;
}
constexpr std::string_view reason_text(Reason reason) noexcept {
  return kReasonRows[static_cast<std::size_t>(reason)].text;
}

// The transient refusals of a submit that this sender or this route met: the reason is
// always kItemAlreadyPendingReason, so the client keeps the message; the detail says which
// limit it met, for people reading it.
#define ORVALIN_RELAY_PENDING(X)              \
  X(SubmitRate, 429, "rate_limited")          \
  X(SubmitBytes, 429, "byte_budget")          \
  X(SubmitRetention, 429, "retention_budget") \
  X(QueueFull, 429, "queue_full")             \
  X(Busy, 503, "busy")

enum class Pending : std::uint8_t { ORVALIN_RELAY_PENDING(ORVALIN_LIST_NAME) };

inline constexpr RefusalRow kPendingRows[] = {ORVALIN_RELAY_PENDING(ORVALIN_LIST_ROW)};

constexpr unsigned status_of(Pending pending) noexcept {
  return kPendingRows[static_cast<std::size_t>(pending)].status;
}
constexpr std::string_view detail_text(Pending pending) noexcept {
  return kPendingRows[static_cast<std::size_t>(pending)].text;
}

// The JSON bodies of both kinds. The texts are fixed identifiers, which JSON needs no
// escaping for.
inline std::string refusal_body(Reason reason) {
  std::string out = R"({"reason":")";
  out += reason_text(reason);
  out += R"("})";
  return out;
}

inline std::string pending_body(Pending pending) {
  std::string out = R"({"reason":")";
  out += keys::kItemAlreadyPendingReason;
  out += R"(","detail":")";
  out += detail_text(pending);
  out += R"("})";
  return out;
}

}  // namespace orvalin::relay
