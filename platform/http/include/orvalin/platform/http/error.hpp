#pragma once

#include <cstdint>
#include <string>

#include "orvalin/error_list.hpp"

namespace orvalin::platform::http {

#define ORVALIN_HTTP_ERRORS(X)             \
  X(Setup, "could not set up the request") \
  X(Connect, "could not connect")          \
  X(Tls, "TLS failure")                    \
  X(Timeout, "request timed out")          \
  X(Transfer, "transfer failed")           \
  X(BodyTooLarge, "response body too large")

enum class HttpErrorCode : std::uint8_t { ORVALIN_HTTP_ERRORS(ORVALIN_LIST_NAME) };

// The fixed text of a code.
constexpr const char* error_text(HttpErrorCode code) noexcept {
  using enum HttpErrorCode;
  switch (code) { ORVALIN_HTTP_ERRORS(ORVALIN_LIST_TEXT_CASE) }
  return error_text(HttpErrorCode::Transfer);
}

struct HttpError {
  HttpErrorCode code = HttpErrorCode::Transfer;
  // libcurl's own description of what went wrong, possibly empty.
  std::string detail;

  // The fixed text, then ": " and the detail when there is one.
  std::string text() const;
};

}  // namespace orvalin::platform::http
