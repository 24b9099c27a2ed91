#pragma once

// The error of the session layer, the post-quantum ratchet included. The codes are part of
// what callers persist and compare, so each variant keeps its number.

#include <cstdint>
#include <string_view>

#include "orvalin/error_list.hpp"

namespace orvalin::session {

// Each variant with its code and fixed text.
#define ORVALIN_SESSION_ERRORS(X)                                                        \
  X(BundleSignatureInvalid, 0, "pre-key bundle signature invalid")                       \
  X(BundleAccountIdMismatch, 1, "pre-key bundle account id does not match identity key") \
  X(InvalidPublicKey, 2, "invalid public key in bundle or message")                      \
  X(EstablishmentFailed, 3, "session establishment failed")                              \
  X(NotOlmV2, 4, "established session is not Olm v2 (downgrade rejected)")               \
  X(EncryptionFailed, 5, "session encryption failed")                                    \
  X(DecryptionFailed, 6, "session decryption failed")                                    \
  X(PickleInvalid, 7, "session/account pickle invalid")                                  \
  X(NotPreKeyMessage, 8, "ciphertext is not a pre-key message")                          \
  X(HybridFirstFlightFailed, 9, "post-quantum hybrid first-flight failed")               \
  X(HybridChainMessageFailed, 10, "post-quantum hybrid chain message failed")            \
  X(PqRatchetFailed, 11, "post-quantum ratchet message failed")

enum class SessionError : std::uint8_t { ORVALIN_SESSION_ERRORS(ORVALIN_LIST_CODED_NAME) };

constexpr std::string_view error_text(SessionError error) noexcept {
  using enum SessionError;
  switch (error) { ORVALIN_SESSION_ERRORS(ORVALIN_LIST_CODED_TEXT_CASE) }
  return "session error";
}

constexpr std::uint8_t error_code(SessionError error) noexcept {
  return static_cast<std::uint8_t>(error);
}

// Failures of the pre-key bundle's JSON reader; the client facade folds them into its own
// malformed-data error.
#define ORVALIN_BUNDLE_JSON_ERRORS(X)                                               \
  X(Syntax, "pre-key bundle is not one strict JSON value")                          \
  X(DuplicateKey, "pre-key bundle names a key twice")                               \
  X(NotARecord, "pre-key bundle is neither an object nor an array of eight values") \
  X(MissingKey, "pre-key bundle lacks a required key")                              \
  X(BadField, "pre-key bundle field is not an array of bytes of its length")        \
  X(SignatureLength, "signature must be exactly 64 bytes")

enum class BundleJsonError : std::uint8_t { ORVALIN_BUNDLE_JSON_ERRORS(ORVALIN_LIST_NAME) };

constexpr std::string_view error_text(BundleJsonError error) noexcept {
  using enum BundleJsonError;
  switch (error) { ORVALIN_BUNDLE_JSON_ERRORS(ORVALIN_LIST_TEXT_CASE) }
  return "pre-key bundle is malformed";
}

}  // namespace orvalin::session
