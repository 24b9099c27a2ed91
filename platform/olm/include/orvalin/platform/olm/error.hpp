#pragma once

// Errors of the Olm layer, each with its fixed text.

#include <cstdint>
#include <string_view>

#include "orvalin/error_list.hpp"

namespace orvalin::platform::olm {

#define ORVALIN_OLM_ERRORS(X)                                                          \
  X(kBadMessageFormat, "olm message is malformed")                                     \
  X(kBadMessageVersion, "olm message is of another protocol version")                  \
  X(kBadMessageMac, "olm message authentication failed")                               \
  X(kUnknownOneTimeKey, "olm pre-key message names a key this account does not hold")  \
  X(kIdentityKeyMismatch, "olm pre-key message comes from another identity key")       \
  X(kSessionMismatch, "olm pre-key message belongs to another session")                \
  X(kMessageGapTooLarge, "olm message index is too far ahead")                         \
  X(kUnknownMessageKey, "olm message key is no longer held")                           \
  X(kNoSendingRatchet, "olm message starts a new chain before this side has answered") \
  X(kChainExhausted, "olm sending chain is exhausted")                                 \
  X(kBadPublicKey, "olm public key is of small order")                                 \
  X(kBadPickle, "olm pickle is invalid")

enum class OlmError : std::uint8_t { ORVALIN_OLM_ERRORS(ORVALIN_LIST_NAME) };

constexpr std::string_view error_text(OlmError error) noexcept {
  using enum OlmError;
  switch (error) { ORVALIN_OLM_ERRORS(ORVALIN_LIST_TEXT_CASE) }
  return "olm error";
}

}  // namespace orvalin::platform::olm
