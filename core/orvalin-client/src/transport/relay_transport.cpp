/*
 * Carries the client's transport calls to a relay over HTTP. A call builds a URL under one base
 * address, sends a GET or POST, and turns the answer into a value, an absent result or a
 * TransportError. Bodies are written and read by the functions of wire.hpp, while the helpers here
 * judge statuses and add headers; the optional GETs share fetch_optional. Exceptions stop at
 * no_throw, except in proof_time and wait, which catch their own. The clock offset that proof_time
 * measures is kept between calls, so its first call may make a request that later ones save.
 */
#include <chrono>
#include <utility>

#include "orvalin/client/transport.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/keys/username.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "transport/wire.hpp"

namespace orvalin::client::transport {
namespace {

using platform::http::Header;
using platform::http::HttpError;
using platform::http::Response;

// A redirect is never followed and never counts as success: the relay answers 2xx or
// refuses, so anything else is a refusal.
bool is_success(long status) noexcept {
  return status >= 200 && status <= 299;
}

// The second argument is true just for Setup and Connect errors, so a caller can tell a connection
// that never came about from a failure later in the exchange.
TransportError network(const HttpError& error) {
  using platform::http::HttpErrorCode;
  return TransportError::network(
      error.text(), error.code == HttpErrorCode::Setup || error.code == HttpErrorCode::Connect);
}

std::vector<Header> json_headers() {
  return {{"content-type", "application/json"}};
}

// The timestamp goes out in decimal and must be the same number the route proof was signed over: a
// proof does not verify for another time.
std::vector<Header> auth_headers(const PollAuth& auth) {
  return {{std::string(kIdentityPubHeader), detail::hex_encode(auth.identity_pub)},
          {std::string(kPopTimestampHeader), std::to_string(auth.timestamp)},
          {std::string(kRoutePopHeader), detail::hex_encode(auth.route_pop)}};
}

// Allocation is the only thing here that throws; it must not leave the package.
template <class F>
auto no_throw(F&& body) noexcept -> decltype(body()) {
  // The return type is the body's own, so the body must return a result that an Err converts to.
  // As the function is noexcept, an exception that got past this catch would end the program.
  try {
    return body();
  } catch (...) {
    return Err(TransportError::network("out of memory"));
  }
}

// A poll refused for a route proof older than one the relay took: the relay's reason with
// the time of that proof.
std::optional<TransportError> superseded(const Response& answer) {
  // A body that did not arrive whole is not parsed; the poll then ends as an ordinary refusal with
  // the fixed text.
  if (answer.status != 409 || answer.body_error) return std::nullopt;
  const auto newest = detail::read_superseded(answer.body);
  if (!newest) return std::nullopt;
  TransportError out = TransportError::rejected(std::string(keys::kRouteProofSupersededReason));
  out.newest_proof = *newest;
  return out;
}

// A GET whose 404 (and, for the queue, 410) means absent and whose other refusals
// carry a fixed text, or the error `refused` reads from them.
template <class Reader>
auto fetch_optional(const platform::http::Client& http, const std::string& url,
                    std::vector<Header> headers, const char* refusal, bool gone_is_absent,
                    Reader read,
                    std::optional<TransportError> (*refused)(const Response&) = nullptr)
    -> TransportResult<std::optional<typename decltype(read(std::string_view{}))::value_type>> {
  using T = typename decltype(read(std::string_view{}))::value_type;
  auto answer = http.get(url, std::move(headers));
  if (!answer) return Err(network(answer.error()));
  const long status = answer->status;
  if (status == 404 || (gone_is_absent && status == 410)) return std::optional<T>{};
  if (!is_success(status)) {
    // The hook is asked first, and the fixed text serves when there is none or it returns nothing.
    // A poll refused with 409 for some other reason therefore ends as "poll refused".
    if (refused != nullptr)
      if (auto error = refused(*answer)) return Err(std::move(*error));
    return Err(TransportError::rejected(refusal));
  }
  if (answer->body_error) return Err(network(*answer->body_error));
  auto value = read(answer->body);
  if (!value) return Err(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

// A clock set before 1970 counts as 0, so the result is never negative.
std::int64_t local_unix_seconds() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Signed overflow is undefined in C++, so the sum is taken on unsigned values, which wrap. The
// relay's time may be any 64-bit number, so neither this nor the difference below can assume a
// small result.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
// Undoes wrapping_add exactly, even past the ends of the range: the smallest value minus 1000
// wraps to the largest minus 999, and adding 1000 gives the smallest value back.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

RelayTransport::RelayTransport(std::string_view relay_url, RelayTransportOptions options)
    : http_(std::move(options.http)), wait_timeout_(options.wait_timeout) {
  // Paths begin with "/", so slashes at the end of the base are dropped, however many there are;
  // otherwise the joined URL would hold "//".
  while (!relay_url.empty() && relay_url.back() == '/')
    relay_url.remove_suffix(1);
  base_url_ = std::string(relay_url);
}

// Joins without escaping. The path must start with "/" and hold only characters fit for a URL,
// which is why callers pass hex, a cleaned pairing code or a normalized username.
std::string RelayTransport::url(std::string_view path) const {
  std::string out = base_url_;
  out += path;
  return out;
}

TransportResult<void> RelayTransport::submit(Route route, Bytes ciphertext) {
  return no_throw([&]() -> TransportResult<void> {
    // Drawn anew for each call, so submitting the same ciphertext twice sends two different
    // tokens.
    std::array<std::uint8_t, 32> replay_token;
    platform::crypto::random_bytes(replay_token);
    auto answer = http_.post(url("/relay/submit"), json_headers(),
                             detail::submit_body(route, ciphertext, replay_token));
    if (!answer) return Err(network(answer.error()));
    // The status alone decides; the body is read just for the reason of a refusal.
    if (!is_success(answer->status)) return Err(TransportError::rejected(reason_of(*answer)));
    return {};
  });
}

TransportResult<std::optional<std::vector<std::uint8_t>>> RelayTransport::poll(
    Route route, const PollAuth& auth) {
  return no_throw([&] {
    // The `true` makes 410 mean an empty queue, as 404 does; the card, pairing, username and key
    // fetches treat 410 as a refusal.
    return fetch_optional(http_, url("/relay/poll/" + detail::hex_encode(route)),
                          auth_headers(auth), "poll refused", true, detail::read_ciphertext,
                          superseded);
  });
}

TransportResult<void> RelayTransport::publish_card(PublicKeyBytes identity_pub, Bytes card,
                                                   SignatureBytes pop_sig) {
  return no_throw([&]() -> TransportResult<void> {
    auto answer =
        http_.post(url("/directory/publish"), json_headers(),
                   detail::publish_body(identity_pub, card, pop_sig, "publish body serializes"));
    if (!answer) return Err(network(answer.error()));
    if (!is_success(answer->status)) return Err(TransportError::rejected(reason_of(*answer)));
    return {};
  });
}

TransportResult<std::optional<std::vector<std::uint8_t>>> RelayTransport::fetch_card(
    std::span<const std::uint8_t, 32> account_id) {
  return no_throw([&] {
    return fetch_optional(http_, url("/directory/fetch/" + detail::hex_encode(account_id)), {},
                          "fetch refused", false, detail::read_card);
  });
}

// Gives local time corrected to the relay's clock. With the relay at 1000 and the local clock at
// 940 the offset is 60, and a later call at local 950 returns 1010 without a request. A failed
// measurement is no error: local time is returned and the next call tries again.
std::int64_t RelayTransport::proof_time() {
  if (clock_offset_ == kUnmeasured) {
    try {
      auto answer = http_.get(url("/kt/sth"));
      if (answer && is_success(answer->status) && !answer->body_error) {
        if (const auto relay_time = detail::read_tree_head_time(answer->body)) {
          const std::int64_t offset = wrapping_sub(*relay_time, local_unix_seconds());
          // The smallest value marks "unmeasured"; an offset that lands on it exactly
          // stays unmeasured, and the next call measures again.
          clock_offset_ = offset;
        }
      }
    } catch (...) {
      // Without memory there is no offset; the local time serves.
    }
  }
  // Read again here, since the request above may have taken a while.
  const std::int64_t now = local_unix_seconds();
  return clock_offset_ == kUnmeasured ? now : wrapping_add(now, clock_offset_);
}

TransportResult<bool> RelayTransport::wait(Route route, const PollAuth& auth) {
  try {
    auto answer = http_.get(url("/relay/wait/" + detail::hex_encode(route)), auth_headers(auth),
                            wait_timeout_);
    // Only 200 means something is waiting. Another 2xx such as 204, a refusal, a timeout or an
    // exception gives false, so this method never returns an error.
    return answer.ok() && answer->status == 200;
  } catch (...) {
    return false;
  }
}

TransportResult<std::string> RelayTransport::publish_pairing(PublicKeyBytes identity_pub,
                                                             Bytes card, SignatureBytes pop_sig) {
  return no_throw([&]() -> TransportResult<std::string> {
    auto answer =
        http_.post(url("/pair/publish"), json_headers(),
                   detail::publish_body(identity_pub, card, pop_sig, "pairing body serializes"));
    if (!answer) return Err(network(answer.error()));
    if (!is_success(answer->status)) return Err(TransportError::rejected(reason_of(*answer)));
    // Unlike publish_card, this call needs the body, which carries the code; a success whose body
    // was lost is therefore an error.
    if (answer->body_error) return Err(network(*answer->body_error));
    return detail::read_pairing_code(answer->body);
  });
}

TransportResult<std::optional<std::vector<std::uint8_t>>> RelayTransport::fetch_pairing(
    std::string_view code) {
  return no_throw([&]() -> TransportResult<std::optional<std::vector<std::uint8_t>>> {
    const std::string cleaned = detail::clean_pairing_code(code);
    // A code without letters or digits, such as " - ", names no pairing, so it is absent without a
    // request.
    if (cleaned.empty()) return std::optional<std::vector<std::uint8_t>>{};
    return fetch_optional(http_, url("/pair/fetch/" + cleaned), {}, "pairing fetch refused", false,
                          detail::read_card);
  });
}

TransportResult<UsernameClaimOutcome> RelayTransport::claim_username(PublicKeyBytes identity_pub,
                                                                     std::string_view username,
                                                                     SignatureBytes pop_sig) {
  return no_throw([&]() -> TransportResult<UsernameClaimOutcome> {
    // The name is sent as given, where lookup_username normalizes it first. The caller must pass
    // the form that pop_sig was made over.
    auto answer = http_.post(url("/username/claim"), json_headers(),
                             detail::claim_body(identity_pub, username, pop_sig));
    if (!answer) return Err(network(answer.error()));
    const long status = answer->status;
    if (is_success(status)) {
      // The 2xx already says the name belongs to this identity; the lost body could only have told
      // whether the claim was new.
      if (answer->body_error) return UsernameClaimOutcome::AlreadyOwned;
      return detail::read_claim(answer->body);
    }
    // These refusals are answers to the claim, so they return as outcomes. Other statuses, such as
    // 500, become errors with the relay's reason.
    if (status == 409) return UsernameClaimOutcome::Taken;
    if (status == 400 || status == 403) return UsernameClaimOutcome::Rejected;
    if (status == 503) return UsernameClaimOutcome::Unavailable;
    return Err(TransportError::rejected(reason_of(*answer)));
  });
}

TransportResult<std::optional<UsernameLookup>> RelayTransport::lookup_username(
    std::string_view name) {
  return no_throw([&]() -> TransportResult<std::optional<UsernameLookup>> {
    // A name that cannot be normalized cannot be registered, so it is absent without a request.
    // The normalized form is also what goes into the path.
    const auto normalized = keys::normalize_username(name);
    if (!normalized) return std::optional<UsernameLookup>{};
    return fetch_optional(http_, url("/username/" + *normalized), {}, "username lookup refused",
                          false, detail::read_lookup);
  });
}

TransportResult<std::optional<KtPublicKeys>> RelayTransport::kt_public_keys() {
  return no_throw([&] {
    return fetch_optional(http_, url("/kt/vrf-key"), {}, "vrf-key fetch refused", false,
                          detail::read_kt_public_keys);
  });
}

TransportResult<std::optional<SignedTreeHead>> RelayTransport::kt_signed_tree_head() {
  return no_throw([&] {
    // The same path proof_time asks, but here one missing or ill-sized field fails the whole read,
    // while proof_time needs just the timestamp.
    return fetch_optional(http_, url("/kt/sth"), {}, "sth fetch refused", false,
                          detail::read_tree_head);
  });
}

}  // namespace orvalin::client::transport
