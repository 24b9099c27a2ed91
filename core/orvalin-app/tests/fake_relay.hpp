/*
 * Each FakeTransport made on the same FakeRelay works on the same maps, so what one controller
 * submits is what another one's poll takes off, oldest first and one blob to a call. Calls are
 * counted before a hook or a set failure can refuse them, so the counters show attempts, not
 * successes. Nothing here locks, so the transports sharing a relay belong on one thread.
 */
#pragma once

// A relay in memory shared by the transports of several controllers: queues by route,
// cards by account id, pairing codes, and hooks that make single calls fail.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvalin/client/transport.hpp"
#include "orvalin/keys/keys.hpp"

namespace orvalin::app::testing {

namespace tp = client::transport;
using Blob = std::vector<std::uint8_t>;

struct FakeRelay {
  std::map<keys::AccountId, std::deque<Blob>> queues;
  std::map<keys::AccountId, Blob> cards;
  std::map<std::string, Blob> pairings;
  tp::UsernameClaimOutcome claim_answer = tp::UsernameClaimOutcome::Created;

  // Return an error to refuse the call; nothing lets it through.
  std::function<std::optional<tp::TransportError>(const keys::AccountId&, const Blob&)> submit_hook;
  // Asked before the queue is touched, so a refused poll leaves the waiting blob for the next one.
  std::function<std::optional<tp::TransportError>()> poll_hook;
  // Unlike the hooks, this is a standing answer: card, pairing and username calls fail with it
  // until it is reset, while submit, poll and the kt calls ignore it.
  std::optional<tp::TransportError> fail_directory;

  int submit_calls = 0;
  int poll_calls = 0;
  int fetch_card_calls = 0;
  // The proof time of every poll, in order.
  std::vector<std::int64_t> poll_times;
  int publish_calls = 0;
};

inline keys::AccountId to_id(std::span<const std::uint8_t, 32> bytes) {
  keys::AccountId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

class FakeTransport final : public tp::Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeRelay> relay) : relay_(std::move(relay)) {}

  tp::TransportResult<void> submit(tp::Route route, tp::Bytes ciphertext) override {
    ++relay_->submit_calls;
    const keys::AccountId id = to_id(route);
    Blob blob(ciphertext.begin(), ciphertext.end());
    // The hook sees the blob before it is queued. An error drops the blob and leaves the queue as
    // it was.
    if (relay_->submit_hook)
      if (auto error = relay_->submit_hook(id, blob)) return Err{*error};
    relay_->queues[id].push_back(std::move(blob));
    return {};
  }
  tp::TransportResult<std::optional<Blob>> poll(tp::Route route,
                                                const tp::PollAuth& auth) override {
    ++relay_->poll_calls;
    relay_->poll_times.push_back(auth.timestamp);
    if (relay_->poll_hook)
      if (auto error = relay_->poll_hook()) return Err{*error};
    // Indexing creates an empty queue for a route that was not there yet. To find out whether
    // anything is waiting, look into the queues; the map itself may be non-empty.
    auto& queue = relay_->queues[to_id(route)];
    // Nothing waiting is a success without a value, not an error.
    if (queue.empty()) return std::optional<Blob>();
    Blob out = std::move(queue.front());
    queue.pop_front();
    return std::optional<Blob>(std::move(out));
  }
  tp::TransportResult<void> publish_card(tp::PublicKeyBytes identity_pub, tp::Bytes card,
                                         tp::SignatureBytes) override {
    ++relay_->publish_calls;
    if (relay_->fail_directory) return Err{*relay_->fail_directory};
    // The key is derived from the identity key, so a second publish by the same account replaces
    // its card.
    relay_->cards[keys::account_id_from_identity_key(identity_pub)] =
        Blob(card.begin(), card.end());
    return {};
  }
  tp::TransportResult<std::optional<Blob>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override {
    ++relay_->fetch_card_calls;
    if (relay_->fail_directory) return Err{*relay_->fail_directory};
    const auto it = relay_->cards.find(to_id(account_id));
    if (it == relay_->cards.end()) return std::optional<Blob>();
    // A copy is handed out and the card stays, so it can be fetched again; a polled blob is gone.
    return std::optional<Blob>(it->second);
  }
  std::int64_t proof_time() override { return 1'700'000'000; }
  // Answers at once without looking at the queue, so a test has to poll to move messages on.
  tp::TransportResult<bool> wait(tp::Route, const tp::PollAuth&) override { return false; }
  tp::TransportResult<std::string> publish_pairing(tp::PublicKeyBytes, tp::Bytes card,
                                                   tp::SignatureBytes) override {
    if (relay_->fail_directory) return Err{*relay_->fail_directory};
    // Numbered from the map's size: CODE1 for the first card, CODE2 for the second. Codes stay
    // distinct as long as no pairing is erased.
    const std::string code = "CODE" + std::to_string(relay_->pairings.size() + 1);
    relay_->pairings[code] = Blob(card.begin(), card.end());
    return code;
  }
  tp::TransportResult<std::optional<Blob>> fetch_pairing(std::string_view code) override {
    if (relay_->fail_directory) return Err{*relay_->fail_directory};
    const auto it = relay_->pairings.find(std::string(code));
    if (it == relay_->pairings.end()) return std::optional<Blob>();
    return std::optional<Blob>(it->second);
  }
  tp::TransportResult<tp::UsernameClaimOutcome> claim_username(tp::PublicKeyBytes, std::string_view,
                                                               tp::SignatureBytes) override {
    if (relay_->fail_directory) return Err{*relay_->fail_directory};
    return relay_->claim_answer;
  }
  tp::TransportResult<std::optional<tp::UsernameLookup>> lookup_username(
      std::string_view) override {
    if (relay_->fail_directory) return Err{*relay_->fail_directory};
    return std::optional<tp::UsernameLookup>();
  }
  tp::TransportResult<std::optional<tp::KtPublicKeys>> kt_public_keys() override {
    return std::optional<tp::KtPublicKeys>();
  }
  tp::TransportResult<std::optional<tp::SignedTreeHead>> kt_signed_tree_head() override {
    return std::optional<tp::SignedTreeHead>();
  }

 private:
  std::shared_ptr<FakeRelay> relay_;
};

inline std::unique_ptr<tp::Transport> fake_transport(std::shared_ptr<FakeRelay> relay) {
  return std::make_unique<FakeTransport>(std::move(relay));
}

}  // namespace orvalin::app::testing
