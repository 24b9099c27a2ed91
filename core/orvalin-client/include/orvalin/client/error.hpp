#pragma once

// The errors of the relay client. The codes are stable numbers; each variant's fixed
// text sits beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvalin/error_list.hpp"

namespace orvalin::client::transport {

// Each variant with its code and fixed text; Network's and Rejected's texts are the prefixes
// of the text they carry.
#define ORVALIN_TRANSPORT_ERRORS(X)              \
  X(Network, 0, "relay network error: ")         \
  X(Rejected, 1, "relay rejected the request: ") \
  X(Malformed, 2, "malformed relay response")

// The error of every relay call.
struct TransportError {
  enum Kind : std::uint8_t { ORVALIN_TRANSPORT_ERRORS(ORVALIN_LIST_CODED_NAME) };

  Kind kind = Malformed;
  // The HTTP client's text (Network) or the relay's reason exactly as sent (Rejected);
  // empty for Malformed.
  std::string text;
  // A poll refused because the relay already took a later route proof for the route: that
  // proof's time.
  std::optional<std::int64_t> newest_proof;

  // A network error before any request reached the relay (no connection), so nothing was
  // served for it.
  bool unsent = false;

  static TransportError network(std::string text, bool unsent = false) {
    return {Network, std::move(text), {}, unsent};
  }
  static TransportError rejected(std::string reason) {
    return {Rejected, std::move(reason), {}, false};
  }
  static TransportError malformed() { return {Malformed, {}, {}, false}; }

  bool operator==(const TransportError&) const = default;
};

constexpr std::uint8_t error_code(const TransportError& error) noexcept {
  return static_cast<std::uint8_t>(error.kind);
}

// The fixed text of a variant; for Network and Rejected only the prefix.
constexpr std::string_view error_text(TransportError::Kind kind) noexcept {
  using enum TransportError::Kind;
  switch (kind) { ORVALIN_TRANSPORT_ERRORS(ORVALIN_LIST_CODED_TEXT_CASE) }
  return error_text(TransportError::Malformed);
}

inline std::string display_text(const TransportError& error) {
  std::string out(error_text(error.kind));
  if (error.kind == TransportError::Network || error.kind == TransportError::Rejected)
    out += error.text;
  return out;
}

}  // namespace orvalin::client::transport
