#pragma once

// A relay in memory for the facade's tests: a directory of cards by account id, pairing
// codes, and programmable answers and failures for every directory call.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvalin/client/client.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/keys/keys.hpp"

namespace orvalin::client::testing {

using transport::KtPublicKeys;
using transport::PollAuth;
using transport::SignedTreeHead;
using transport::TransportError;
using transport::TransportResult;
using transport::UsernameClaimOutcome;
using transport::UsernameLookup;

class FakeTransport final : public transport::Transport {
 public:
  using Blob = std::vector<std::uint8_t>;

  // Cards by the account id of the publishing key, as the relay stores them.
  std::map<keys::AccountId, Blob> cards;
  std::map<std::string, Blob> pairings;
  std::optional<UsernameLookup> lookup_answer;
  std::optional<SignedTreeHead> sth_answer;
  std::optional<KtPublicKeys> kt_keys_answer;
  UsernameClaimOutcome claim_answer = UsernameClaimOutcome::Created;

  // When set, the named call fails with it.
  std::optional<TransportError> fail_publish, fail_fetch, fail_pairing, fail_claim, fail_lookup,
      fail_sth, fail_kt_keys;

  int publish_calls = 0, fetch_calls = 0, pairing_publish_calls = 0, pairing_fetch_calls = 0,
      claim_calls = 0, lookup_calls = 0, sth_calls = 0, kt_keys_calls = 0;
  std::string last_claim_name, last_lookup_name;
  Blob last_published;

  TransportResult<void> submit(transport::Route, transport::Bytes) override { return {}; }
  TransportResult<std::optional<Blob>> poll(transport::Route, const PollAuth&) override {
    return std::optional<Blob>();
  }
  TransportResult<void> publish_card(transport::PublicKeyBytes identity_pub, transport::Bytes card,
                                     transport::SignatureBytes pop_sig) override;
  TransportResult<std::optional<Blob>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override;
  std::int64_t proof_time() override { return 0; }
  TransportResult<bool> wait(transport::Route, const PollAuth&) override { return false; }
  TransportResult<std::string> publish_pairing(transport::PublicKeyBytes identity_pub,
                                               transport::Bytes card,
                                               transport::SignatureBytes pop_sig) override;
  TransportResult<std::optional<Blob>> fetch_pairing(std::string_view code) override;
  TransportResult<UsernameClaimOutcome> claim_username(transport::PublicKeyBytes identity_pub,
                                                       std::string_view username,
                                                       transport::SignatureBytes pop_sig) override;
  TransportResult<std::optional<UsernameLookup>> lookup_username(std::string_view name) override;
  TransportResult<std::optional<KtPublicKeys>> kt_public_keys() override;
  TransportResult<std::optional<SignedTreeHead>> kt_signed_tree_head() override;
};

// Moves the facade's clock for one scope.
struct ShiftedClock {
  explicit ShiftedClock(std::int64_t s) : seconds(s) { shift_clock_for_tests(s); }
  ~ShiftedClock() { shift_clock_for_tests(-seconds); }
  ShiftedClock(const ShiftedClock&) = delete;
  ShiftedClock& operator=(const ShiftedClock&) = delete;
  std::int64_t seconds;
};

}  // namespace orvalin::client::testing
