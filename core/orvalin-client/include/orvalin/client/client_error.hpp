#pragma once

// The error of every client facade operation. It either carries the session layer's error
// or names one of the facade's own failures; each variant's text sits beside it.

#include <cstdint>
#include <string>
#include <string_view>

#include "orvalin/error_list.hpp"
#include "orvalin/session/error.hpp"

namespace orvalin::client {

// Each variant with its code and fixed text; Session's text is the prefix of the carried
// SessionError's text.
#define ORVALIN_CLIENT_ERRORS(X)                                                           \
  X(Session, 0, "session error: ")                                                         \
  X(Envelope, 1, "sealed-sender envelope failed")                                          \
  X(MalformedFrame, 2, "malformed client frame")                                           \
  X(NoSession, 3, "no session established with peer")                                      \
  X(NoRetainedKey, 4, "no retained one-time key to accept a session")                      \
  X(PickleInvalid, 5, "client pickle invalid")                                             \
  X(DirectoryTransport, 6, "directory transport failed")                                   \
  X(NoCard, 7, "no contact card in the directory")                                         \
  X(CardAccountMismatch, 8, "fetched contact card account id mismatch")                    \
  X(ProofInvalid, 9, "username transparency proof did not verify")                         \
  X(NoDirectoryKey, 10, "no directory key to verify the username proof")                   \
  /* A first message whose Olm identity key or device key is not the one of the claimed */ \
  /* sender's signed contact card. */                                                      \
  X(UnverifiedSender, 11, "first message keys do not match the sender's contact card")

struct ClientError {
  enum Kind : std::uint8_t { ORVALIN_CLIENT_ERRORS(ORVALIN_LIST_CODED_NAME) };

  Kind kind = MalformedFrame;
  // Meaningful for Session only.
  session::SessionError session = session::SessionError::BundleSignatureInvalid;

  constexpr ClientError() noexcept = default;
  constexpr ClientError(Kind k) noexcept : kind(k) {}  // NOLINT: a plain variant converts
  static constexpr ClientError from_session(session::SessionError e) noexcept {
    ClientError out(Session);
    out.session = e;
    return out;
  }

  constexpr bool operator==(const ClientError& other) const noexcept {
    return kind == other.kind && (kind != Session || session == other.session);
  }
};

constexpr std::uint8_t error_code(const ClientError& error) noexcept {
  return static_cast<std::uint8_t>(error.kind);
}

// The fixed text of a variant; for Session only the prefix.
constexpr std::string_view error_text(ClientError::Kind kind) noexcept {
  using enum ClientError::Kind;
  switch (kind) { ORVALIN_CLIENT_ERRORS(ORVALIN_LIST_CODED_TEXT_CASE) }
  return "client error";
}

inline std::string display_text(const ClientError& error) {
  std::string out(error_text(error.kind));
  if (error.kind == ClientError::Session) out += session::error_text(error.session);
  return out;
}

}  // namespace orvalin::client
