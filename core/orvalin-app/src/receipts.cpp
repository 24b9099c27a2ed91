// Receipts, read markers, disappearing-message timers and deletion on both sides.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/json/json.hpp"
#include "outbox.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

using detail::as_bytes;
using platform::json::Value;

constexpr std::string_view kDeletedNotice =
    "\U0001F5D1\uFE0F The other person deleted this conversation.";

// A member that is a JSON integer from 1 up, written without fraction or exponent.
// Integers that do not fit 64 bits parse as floating point, so they never qualify.
std::optional<std::uint64_t> positive_integer(const Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_number_unsigned()) return std::nullopt;
  const auto value = member->get<std::uint64_t>();
  if (value == 0) return std::nullopt;
  return value;
}

std::uint64_t own_timer(const PersistedState& state, const Id& conversation) {
  const auto it = state.disappearing.find(conversation);
  return it == state.disappearing.end() ? 0 : it->second;
}

std::uint64_t peer_timer(const PersistedState& state, const Id& conversation) {
  const auto it = state.disappearing_peer.find(conversation);
  return it == state.disappearing_peer.end() ? own_timer(state, conversation) : it->second;
}

// The timer this side writes under and the one the peer writes under. Messages already
// logged keep theirs.
void set_timers(PersistedState& state, const Id& conversation, std::uint64_t own,
                std::uint64_t peers) {
  if (own == 0)
    state.disappearing.erase(conversation);
  else
    state.disappearing[conversation] = own;
  if (peers == own)
    state.disappearing_peer.erase(conversation);
  else
    state.disappearing_peer[conversation] = peers;
}

}  // namespace

std::uint64_t detail::timer_for(const PersistedState& state, Direction direction,
                                const Id& conversation) {
  return direction == Direction::Incoming ? peer_timer(state, conversation)
                                          : own_timer(state, conversation);
}

void detail::fix_timers_of_earlier_build(PersistedState& state) {
  // Without a record of what they cover, timers covered what is logged from the restart
  // on: no message the snapshot holds.
  if (!state.disappearing_from.empty()) {
    for (ChatMessage& m : state.log.edit_all())
      if (m.timer == 0 && msg_expires_at(state.disappearing, state.disappearing_from,
                                         state.disappearing_from_peer, m))
        m.timer = state.disappearing.at(*parse_id(m.peer));
    for (const auto& [id, from] : state.disappearing_from_peer)
      if (from == kTimerAwaitsPeer && state.disappearing.contains(id))
        state.disappearing_peer.try_emplace(id, 0);
  }
  state.disappearing_from.clear();
  state.disappearing_from_peer.clear();
}

void detail::owe_receipt(AppController& c, const Id& peer, std::vector<std::uint8_t> sealed,
                         std::int64_t now) {
  auto& owed = c.owed_receipts;
  owed.push_back({peer, std::move(sealed), static_cast<std::uint64_t>(now)});
  // What is owed to someone the user trusts stays until it is sent: their messages are in
  // the log, and the poll stops taking more before the owed ones could grow without end
  // (see receipts_would_overflow). Only strangers' receipts give way.
  if (!is_stranger(c, peer) && owed.size() <= AppController::kMaxOwedReceipts) return;
  std::map<Id, std::size_t> per_stranger;
  for (const OutboxEntry& receipt : owed)
    if (is_stranger(c, receipt.peer)) ++per_stranger[receipt.peer];
  std::size_t strangers_owed = 0;
  for (const auto& [id, count] : per_stranger)
    strangers_owed += count;
  // Past a bound the oldest goes, of this stranger, or else of the stranger owed the most: a
  // peer whose queue stays full cannot push out what the others are owed.
  const auto drop_oldest_of = [&](const Id& of) {
    owed.erase(std::find_if(owed.begin(), owed.end(),
                            [&](const OutboxEntry& receipt) { return receipt.peer == of; }));
    --per_stranger[of];
    --strangers_owed;
  };
  if (per_stranger[peer] > AppController::kMaxOwedPerPeer) drop_oldest_of(peer);
  if (strangers_owed > 0 && owed.size() > AppController::kMaxOwedReceipts)
    drop_oldest_of(
        std::max_element(per_stranger.begin(), per_stranger.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first);
}

void detail::forget_owed(PersistedState& state, const Id& peer) {
  std::erase_if(state.owed_receipts,
                [&](const OutboxEntry& receipt) { return receipt.peer == peer; });
}

void detail::drop_stale_owed(PersistedState& state, std::int64_t now) {
  std::erase_if(state.owed_receipts, [&](OutboxEntry& receipt) {
    if (state.blocked.contains(receipt.peer)) return true;
    if (receipt.seq == 0) receipt.seq = static_cast<std::uint64_t>(now);
    // A clock set back makes nothing older.
    const auto sealed = static_cast<std::int64_t>(
        std::min<std::uint64_t>(receipt.seq, std::numeric_limits<std::int64_t>::max()));
    return sealed < now && now - sealed > AppController::kOwedReceiptLifetimeS;
  });
}

Result<void, AppError> AppController::mark_read(const Command::MarkRead& command) {
  auto peer = parse_id(command.peer);
  if (!peer) return Err{peer.error()};
  if (!send_read_receipts || groups.contains(*peer)) return {};
  // The log holds lower-case ids: a peer given in upper case finds nothing to mark.
  std::int64_t upto = 0;
  for (const ChatMessage& m : log)
    if (m.peer == command.peer && m.direction == Direction::Incoming && m.ts > upto) upto = m.ts;
  if (upto == 0) return {};
  if (const auto sent = read_upto_sent.find(*peer);
      sent != read_upto_sent.end() && sent->second >= upto)
    return {};
  // A read marker never starts a session.
  if (!client.has_session(*peer)) return {};

  ResultValue control = ResultValue::object();
  control["op"] = detail::kOpRead;
  control["upto"] = upto;
  const std::string body = detail::control_plaintext(control);
  auto sealed = client.send(*peer, as_bytes(body));
  if (!sealed) return {};
  // The session has advanced whether or not the relay takes the marker, which waits with
  // the receipts for a later poll when the relay cannot take it now.
  dirty = true;
  detail::owe_receipt(*this, *peer, std::move(*sealed), now_unix_s());
  read_upto_sent[*peer] = upto;
  unsaved_ = true;
  if (!make_durable()) return {};
  (void)send_receipts();
  return {};
}

Result<void, AppError> AppController::set_disappearing(const Command::SetDisappearing& command) {
  auto peer = parse_id(command.peer);
  if (!peer) return Err{peer.error()};
  // The local timer holds whatever happens to the message for the peer. The peer writes
  // under its own until its answer says it has this one; a group's timer is this device's
  // alone.
  set_timers(*this, *peer, command.secs,
             groups.contains(*peer) ? command.secs : peer_timer(*this, *peer));
  if (blocked.contains(*peer)) return {};

  ResultValue control = ResultValue::object();
  control["op"] = detail::kOpTimer;
  control["secs"] = command.secs;
  const std::string body = detail::control_plaintext(control);
  auto sealed = seal_for(*peer, as_bytes(body));
  if (!sealed) {
    // Nobody to tell, a group id included: the timer stays a local one.
    if (sealed.error().kind == AppError::NoSession) return {};
    return Err{sealed.error()};
  }
  // Behind whatever waits for the peer in the outbox, so that what was written before the
  // timer reaches the peer before it, and is logged there under the timer before.
  stage(*peer, std::move(*sealed));
  return submit_staged();
}

Result<void, AppError> AppController::delete_for_everyone(std::string_view peer_text) {
  // A group's members are told too.
  read_all_parts();
  auto peer = parse_id(peer_text);
  if (!peer) return Err{peer.error()};
  ResultValue control = ResultValue::object();
  control["op"] = detail::kOpDelete;
  const std::string body = detail::control_plaintext(control);
  // seal_for refuses a blocked peer and one with neither session nor card.
  auto sealed = seal_for(*peer, as_bytes(body));
  if (!sealed) return Err{sealed.error()};
  if (auto durable = make_durable(); !durable) return Err{durable.error()};
  auto submitted = transport->submit(*peer, *sealed);
  if (!submitted)
    return Err{AppError::transport(client::transport::display_text(submitted.error()))};

  // Messages of this conversation still queued would reach the peer after the deletion and
  // start the conversation again there, so they go with it. Entries carrying group traffic
  // to the same peer stay: the group is not deleted. Such control entries borrow the seq of
  // whatever message is logged next, so only the seqs of messages sent to the peer count.
  const std::string hex = hex_encode(*peer);
  make_available(hex);
  std::set<std::uint64_t> conversation_seqs;
  for (const ChatMessage& m : log)
    if (m.peer == hex && m.direction == Direction::Outgoing) conversation_seqs.insert(m.seq);
  std::erase_if(outbox, [&](const OutboxEntry& e) {
    return e.peer == *peer && conversation_seqs.contains(e.seq);
  });
  erase_conversation(hex);
  contacts.erase(*peer);
  group_cards.erase(*peer);
  written_to.erase(*peer);
  detail::forget_owed(*this, *peer);
  return {};
}

ResultValue AppController::delete_for_everyone_all() {
  read_all_parts();
  read_for_start();
  // Both lists are taken first: each step below changes the maps.
  std::vector<std::string> peers;
  for (const auto& [id, card] : contacts)
    peers.push_back(hex_encode(id));
  std::vector<std::string> group_ids;
  for (const auto& [id, group] : groups)
    group_ids.push_back(hex_encode(id));

  std::uint64_t peers_wiped = 0;
  std::uint64_t groups_ended = 0;
  std::uint64_t failures = 0;
  for (const std::string& peer : peers) {
    if (delete_for_everyone(peer))
      ++peers_wiped;
    else
      ++failures;
  }
  for (const std::string& group : group_ids) {
    if (leave_group(group))
      ++groups_ended;
    else
      ++failures;
  }
  ResultValue out = ResultValue::object();
  out["failures"] = failures;
  out["groups_ended"] = groups_ended;
  out["peers_wiped"] = peers_wiped;
  return out;
}

// A delivery receipt: the oldest message to the sender not yet delivered with that digest.
std::optional<ChatMessage> AppController::on_receipt(const Id& sender, const Value& object) {
  const std::string hex = hex_encode(sender);
  const auto digest = object.find("digest");
  if (digest == object.end() || !digest->is_string()) return std::nullopt;
  const auto& text = digest->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // One receipt confirms one message, so identical texts are confirmed oldest first: every
  // segment where one may wait is read.
  load_segments([&](const LogSegment& segment) {
    return room_.may_wait(segment, hex, ContentRoom::Waiting::Delivery);
  });
  const auto message = std::find_if(log.begin(), log.end(), [&](const ChatMessage& m) {
    return m.peer == hex && m.direction == Direction::Outgoing && !m.delivered && m.digest == text;
  });
  if (message == log.end()) return std::nullopt;
  log.edit(message).delivered = true;
  std::erase_if(sent_texts, [&](const OutboxEntry& e) { return e.seq == message->seq; });
  dirty_peers.insert(hex);
  return std::nullopt;
}

// A read marker: delivered messages to the sender up to its time are read.
std::optional<ChatMessage> AppController::on_read(const Id& sender, const Value& object) {
  const std::string hex = hex_encode(sender);
  const auto upto = positive_integer(object, "upto");
  if (!upto || *upto > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  const auto limit = static_cast<std::int64_t>(*upto);
  bool changed = false;
  load_segments([&](const LogSegment& segment) {
    return room_.may_wait(segment, hex, ContentRoom::Waiting::Read);
  });
  // Only what the peer confirmed receiving can have been read.
  for (auto m = log.begin(); m != log.end(); ++m) {
    if (m->peer != hex || m->direction != Direction::Outgoing || !m->delivered || m->read) continue;
    if (m->ts <= 0 || m->ts > limit) continue;
    log.edit(m).read = true;
    changed = true;
  }
  if (changed) dirty_peers.insert(hex);
  return std::nullopt;
}

std::optional<ChatMessage> AppController::on_timer(const Id& sender, const Value& object) {
  // Anything but a positive integer turns the timer off.
  const std::uint64_t secs = positive_integer(object, "secs").value_or(0);
  dirty_peers.insert(hex_encode(sender));
  // The sender writes under it from here on. A change of this side's own that the sender
  // has not answered yet crossed it: both sides keep the longer.
  const bool crossed = disappearing_peer.contains(sender);
  const std::uint64_t own = crossed ? std::max(own_timer(*this, sender), secs) : secs;
  set_timers(*this, sender, own, secs);
  // The answer tells the sender which timer this side writes under from here on, behind
  // what this side queued for the sender before.
  ResultValue control = ResultValue::object();
  // Builds that wait for their own answer name it by where their timer started.
  if (const auto from = object.find("from"); from != object.end() && from->is_number_unsigned())
    control["from"] = from->get<std::uint64_t>();
  control["op"] = detail::kOpTimerAck;
  control["secs"] = own;
  const std::string body = detail::control_plaintext(control);
  if (auto sealed = seal_for(sender, as_bytes(body))) stage(sender, std::move(*sealed));
  return std::nullopt;
}

// The timer the sender writes under from here on, which it answers a timer with.
std::optional<ChatMessage> AppController::on_timer_ack(const Id& sender, const Value& object) {
  const auto secs = object.find("secs");
  // Builds that did not say which one took the timer they were told.
  std::uint64_t peers = own_timer(*this, sender);
  if (secs != object.end()) {
    if (!secs->is_number_unsigned()) return std::nullopt;
    peers = secs->get<std::uint64_t>();
  }
  set_timers(*this, sender, own_timer(*this, sender), peers);
  return std::nullopt;
}

bool AppController::stage_written_under(const Id& peer, std::string_view digest,
                                        std::uint64_t secs) {
  ResultValue control = ResultValue::object();
  control["digest"] = digest;
  control["op"] = detail::kOpWrittenUnder;
  control["secs"] = secs;
  auto sealed = seal_for(peer, as_bytes(detail::control_plaintext(control)));
  if (!sealed) return false;
  stage(peer, std::move(*sealed));
  return true;
}

std::optional<ChatMessage> AppController::on_written_under(const Id& sender, const Value& object) {
  const auto digest = object.find("digest");
  if (digest == object.end() || !digest->is_string()) return std::nullopt;
  const auto& text = digest->get_ref<const std::string&>();
  if (text.empty() || text.size() > kDigestChars) return std::nullopt;
  // Read as the timer op reads its seconds.
  written_under.push_back(
      {sender, {text.begin(), text.end()}, positive_integer(object, "secs").value_or(0)});
  if (written_under.size() > kMaxWrittenUnder) written_under.erase(written_under.begin());
  unsaved_ = true;
  return std::nullopt;
}

std::optional<std::uint64_t> AppController::take_written_under(const Id& sender,
                                                               const std::string& digest) {
  // The newest: a text written again under another timer says so again.
  const auto it = std::find_if(written_under.rbegin(), written_under.rend(), [&](const auto& w) {
    return w.peer == sender && std::ranges::equal(w.ciphertext, digest);
  });
  if (it == written_under.rend()) return std::nullopt;
  const std::uint64_t secs = it->seq;
  written_under.erase(std::next(it).base());
  unsaved_ = true;
  return secs;
}

// The sender deleted the conversation for both sides.
std::optional<ChatMessage> AppController::on_delete(const Id& sender, const Value&) {
  erase_conversation(hex_encode(sender));
  // What the peer deleted needs no receipt any more.
  detail::forget_owed(*this, sender);
  return push_notice(sender, std::string(kDeletedNotice));
}

}  // namespace orvalin::app
