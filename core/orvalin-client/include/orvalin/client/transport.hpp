#pragma once

// The only way to the relay: the twelve relay operations behind one interface, and the
// implementation that performs each as one blocking HTTPS request.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/client/error.hpp"
#include "orvalin/platform/http/client.hpp"
#include "orvalin/result.hpp"

namespace orvalin::client::transport {

using Bytes = std::span<const std::uint8_t>;
using Route = std::span<const std::uint8_t, 32>;
using PublicKeyBytes = std::span<const std::uint8_t, 32>;
using SignatureBytes = std::span<const std::uint8_t, 64>;

// The proof that the caller holds the key of the route it reads: a signature of the
// relay-route message, sent with every poll and long poll.
struct PollAuth {
  std::array<std::uint8_t, 64> route_pop{};
  std::array<std::uint8_t, 32> identity_pub{};
  std::int64_t timestamp = 0;
  bool operator==(const PollAuth&) const = default;
};

inline constexpr std::string_view kIdentityPubHeader = "x-orvalin-identity-pub";
inline constexpr std::string_view kPopTimestampHeader = "x-orvalin-pop-timestamp";
inline constexpr std::string_view kRoutePopHeader = "x-orvalin-route-pop";

enum class UsernameClaimOutcome : std::uint8_t {
  Created = 0,
  AlreadyOwned = 1,
  Taken = 2,
  Rejected = 3,
  Unavailable = 4,
};

struct UsernameLookup {
  std::array<std::uint8_t, 32> account_id{};
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> root_hash;
  // The relay's "proof" value as compact JSON text.
  std::string proof;
  bool operator==(const UsernameLookup&) const = default;
};

struct KtPublicKeys {
  std::vector<std::uint8_t> vrf_public_key;
  std::array<std::uint8_t, 32> log_public_key{};
  bool operator==(const KtPublicKeys&) const = default;
};

struct SignedTreeHead {
  std::uint64_t tree_size = 0;
  std::array<std::uint8_t, 32> root_hash{};
  std::int64_t timestamp_s = 0;
  std::array<std::uint8_t, 64> log_signature{};
  bool operator==(const SignedTreeHead&) const = default;
};

template <class T>
using TransportResult = Result<T, TransportError>;

// The relay operations. The controller is generic over this interface so that tests
// can stand in for the relay. Byte arguments are borrowed; results belong to the caller.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual TransportResult<void> submit(Route route, Bytes ciphertext) = 0;
  virtual TransportResult<std::optional<std::vector<std::uint8_t>>> poll(Route route,
                                                                         const PollAuth& auth) = 0;
  virtual TransportResult<void> publish_card(PublicKeyBytes identity_pub, Bytes card,
                                             SignatureBytes pop_sig) = 0;
  virtual TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) = 0;
  // The time route proofs carry, in Unix seconds on the relay's clock when known.
  virtual std::int64_t proof_time() = 0;
  virtual TransportResult<bool> wait(Route route, const PollAuth& auth) = 0;
  virtual TransportResult<std::string> publish_pairing(PublicKeyBytes identity_pub, Bytes card,
                                                       SignatureBytes pop_sig) = 0;
  virtual TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_pairing(
      std::string_view code) = 0;
  virtual TransportResult<UsernameClaimOutcome> claim_username(PublicKeyBytes identity_pub,
                                                               std::string_view username,
                                                               SignatureBytes pop_sig) = 0;
  virtual TransportResult<std::optional<UsernameLookup>> lookup_username(std::string_view name) = 0;
  virtual TransportResult<std::optional<KtPublicKeys>> kt_public_keys() = 0;
  virtual TransportResult<std::optional<SignedTreeHead>> kt_signed_tree_head() = 0;

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport& operator=(const Transport&) = default;
};

// Another transport with every call passed through; a stand-in overrides only the calls
// it changes or watches.
class ForwardingTransport : public Transport {
 public:
  explicit ForwardingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

  TransportResult<void> submit(Route route, Bytes ciphertext) override {
    return inner_->submit(route, ciphertext);
  }
  TransportResult<std::optional<std::vector<std::uint8_t>>> poll(Route route,
                                                                 const PollAuth& auth) override {
    return inner_->poll(route, auth);
  }
  TransportResult<void> publish_card(PublicKeyBytes identity_pub, Bytes card,
                                     SignatureBytes pop_sig) override {
    return inner_->publish_card(identity_pub, card, pop_sig);
  }
  TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override {
    return inner_->fetch_card(account_id);
  }
  std::int64_t proof_time() override { return inner_->proof_time(); }
  TransportResult<bool> wait(Route route, const PollAuth& auth) override {
    return inner_->wait(route, auth);
  }
  TransportResult<std::string> publish_pairing(PublicKeyBytes identity_pub, Bytes card,
                                               SignatureBytes pop_sig) override {
    return inner_->publish_pairing(identity_pub, card, pop_sig);
  }
  TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_pairing(
      std::string_view code) override {
    return inner_->fetch_pairing(code);
  }
  TransportResult<UsernameClaimOutcome> claim_username(PublicKeyBytes identity_pub,
                                                       std::string_view username,
                                                       SignatureBytes pop_sig) override {
    return inner_->claim_username(identity_pub, username, pop_sig);
  }
  TransportResult<std::optional<UsernameLookup>> lookup_username(std::string_view name) override {
    return inner_->lookup_username(name);
  }
  TransportResult<std::optional<KtPublicKeys>> kt_public_keys() override {
    return inner_->kt_public_keys();
  }
  TransportResult<std::optional<SignedTreeHead>> kt_signed_tree_head() override {
    return inner_->kt_signed_tree_head();
  }

 private:
  std::unique_ptr<Transport> inner_;
};

// How long the long poll of wait may take in all.
inline constexpr std::chrono::milliseconds kWaitTimeout{40'000};

struct RelayTransportOptions {
  // Connect time-out, low-speed limit and body cap of every request.
  platform::http::ClientOptions http;
  std::chrono::milliseconds wait_timeout = kWaitTimeout;
};

// The relay over HTTP(S). A small copyable value: the base URL and the relay clock
// offset, nothing else; every call makes one fresh request and keeps no connection.
class RelayTransport final : public Transport {
 public:
  static constexpr std::int64_t kUnmeasured = std::numeric_limits<std::int64_t>::min();

  // Every trailing "/" of the URL is dropped.
  explicit RelayTransport(std::string_view relay_url, RelayTransportOptions options = {});

  const std::string& base_url() const noexcept { return base_url_; }
  // Relay clock minus local clock in seconds, or kUnmeasured.
  std::int64_t clock_offset() const noexcept { return clock_offset_; }

  TransportResult<void> submit(Route route, Bytes ciphertext) override;
  TransportResult<std::optional<std::vector<std::uint8_t>>> poll(Route route,
                                                                 const PollAuth& auth) override;
  TransportResult<void> publish_card(PublicKeyBytes identity_pub, Bytes card,
                                     SignatureBytes pop_sig) override;
  TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override;
  // Measures the offset from the relay's tree head once; until that succeeds, every call
  // asks again and returns the local time. Needs exclusive access to this value.
  std::int64_t proof_time() override;
  // True only for a 200 answer; never an error. Reads only the base URL, so a copy of
  // the transport can long-poll while the original is in use elsewhere.
  TransportResult<bool> wait(Route route, const PollAuth& auth) override;
  TransportResult<std::string> publish_pairing(PublicKeyBytes identity_pub, Bytes card,
                                               SignatureBytes pop_sig) override;
  TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_pairing(
      std::string_view code) override;
  TransportResult<UsernameClaimOutcome> claim_username(PublicKeyBytes identity_pub,
                                                       std::string_view username,
                                                       SignatureBytes pop_sig) override;
  TransportResult<std::optional<UsernameLookup>> lookup_username(std::string_view name) override;
  TransportResult<std::optional<KtPublicKeys>> kt_public_keys() override;
  TransportResult<std::optional<SignedTreeHead>> kt_signed_tree_head() override;

 private:
  std::string url(std::string_view path) const;

  std::string base_url_;
  std::int64_t clock_offset_ = kUnmeasured;
  platform::http::Client http_;
  std::chrono::milliseconds wait_timeout_;
};

// Digits 0-9, a-f and A-F in pairs; anything else is Malformed. "" gives no bytes.
TransportResult<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The relay's reason in a refused answer: its top-level string "reason", else "rejected".
std::string reason_of(const platform::http::Response& response);

}  // namespace orvalin::client::transport
