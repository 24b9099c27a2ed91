#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "orvalin/app/records.hpp"
#include "orvalin/client/error.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/keys/proof.hpp"

namespace orvalin::app {

class AppController;
struct PersistedState;

// The relay's answer for a message it cannot take yet; treated as a network failure.
inline constexpr std::string_view kItemAlreadyPending = keys::kItemAlreadyPendingReason;
// The relay's answer when its whole store is full; also kept and handed over again.
inline constexpr std::string_view kStorageFull = keys::kStorageFullReason;

namespace detail {
bool counts_as_network_failure(const client::transport::TransportError& error);

// One round of offering queued envelopes to the relay, oldest first, under the one rule
// that the outbox, the staged sends and the owed receipts share: an entry the relay does
// not take holds back whatever comes after it to the same peer until the next round (an
// older message is never overtaken, and a full queue is not asked again), and a relay out
// of reach or out of room ends the round, so the rest waits without a request each.
class SubmitRound {
 public:
  enum class Outcome : std::uint8_t {
    Taken,
    // Not offered, or the relay can take it later: it stays queued.
    Waits,
    // The relay never will: refusal() says why.
    Refused,
  };
  explicit SubmitRound(client::transport::Transport& transport) : transport_(transport) {}

  // Nothing to the peer is offered in this round: the user blocked the peer, or what is
  // offered must not overtake what still waits for it.
  void hold(const Id& peer) { held_.insert(peer); }
  Outcome offer(const Id& peer, std::span<const std::uint8_t> ciphertext);
  bool ended() const { return ended_; }
  // The relay's first refusal for good in this round.
  const std::optional<client::transport::TransportError>& refusal() const { return refusal_; }

 private:
  client::transport::Transport& transport_;
  std::set<Id> held_;
  bool ended_ = false;
  std::optional<client::transport::TransportError> refusal_;
};

// Owed receipts and read markers (see PersistedState::owed_receipts): a new one is kept;
// strangers' within the bounds, the stranger owed the most giving way first.
void owe_receipt(AppController& c, const Id& peer, std::vector<std::uint8_t> sealed,
                 std::int64_t now);
// Those owed to a peer whose conversation went or who was blocked.
void forget_owed(PersistedState& state, const Id& peer);
// Those older than the relay would keep them, and those owed to blocked peers.
void drop_stale_owed(PersistedState& state, std::int64_t now);

// The timer a message logged now in the conversation gets: the peer's for what it wrote
// (see PersistedState::disappearing_peer), the own one for everything else.
std::uint64_t timer_for(const PersistedState& state, Direction direction, const Id& conversation);
// A snapshot of the builds before messages kept their timer: fixes on each message the
// timer their rule gave it, and lets a timer still waiting for the peer's answer cover
// nothing of the peer's until it comes.
void fix_timers_of_earlier_build(PersistedState& state);

}  // namespace detail

}  // namespace orvalin::app
