// Sending: sealing for a peer, staging the sealed message in the outbox, making the state
// that sealed it durable and only then handing it to the relay, and the commands "send"
// and "can_send".

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "outbox.hpp"

namespace orvalin::app {
namespace {

// Whether an outbox entry to `peer` carries the logged 1:1 message. Entries of control
// messages carry the seq of whatever message is logged next, and must not clear its
// pending flag: they are older than its own entries to the same peer, which hold it.
bool carries(const Id& peer, const ChatMessage& message) {
  return message.peer == hex_encode(peer);
}

}  // namespace

bool detail::counts_as_network_failure(const client::transport::TransportError& error) {
  // The relay can take such a message later, so it must stay queued here.
  return error.kind == client::transport::TransportError::Network ||
         (error.kind == client::transport::TransportError::Rejected &&
          (error.text == kItemAlreadyPending || error.text == kStorageFull));
}

Result<std::vector<std::uint8_t>, AppError> AppController::seal_for(
    const Id& peer, std::span<const std::uint8_t> plaintext, bool card_fetched) {
  if (blocked.contains(peer)) return Err{AppError(AppError::Blocked)};
  const bool heal = reinitiate.contains(peer);
  const auto offline = started_offline.find(peer);
  const bool unproven = offline != started_offline.end();
  const auto on_session = [&]() -> Result<std::vector<std::uint8_t>, AppError> {
    auto sealed = client.send(peer, plaintext);
    if (!sealed) return Err{AppError::from_client(sealed.error())};
    return std::move(*sealed);
  };
  if (client.has_session(peer) && !heal && !unproven) return on_session();
  // A first message starts from the card the directory holds now: the stored one may be
  // old enough that its keys are gone. Only without a usable answer is the stored card
  // used, and the message then waits in the outbox like any other.
  const auto held = contacts.find(peer);
  std::optional<client::ContactCard> fetched;
  if (card_fetched && held != contacts.end())
    fetched = held->second;
  else if (heal || unproven || held != contacts.end())
    if (auto card = client.fetch_contact(*transport, peer)) {
      // A card held gives way to the directory's. One fetched for a fresh start with an
      // account held by its session alone is used, not kept: keeping it would make the
      // account a contact the user never added.
      if (held != contacts.end()) held->second = *card;
      fetched = std::move(*card);
    }
  if (client.has_session(peer) && !heal) {
    // A session started offline goes on as it is until the directory answers, and after
    // that too when the card it was built from is still the directory's.
    if (!fetched) return on_session();
    if (platform::crypto::sha256(fetched->to_json()) == offline->second) {
      started_offline.erase(offline);
      return on_session();
    }
    // Replaced: what went on the old session goes again at the end of the poll.
    card_replaced_.insert(peer);
  }
  const client::ContactCard* card =
      fetched ? &*fetched : (held != contacts.end() ? &held->second : nullptr);
  if (card) {
    auto initiated = client.initiate(*card, plaintext);
    if (!initiated) return Err{AppError::from_client(initiated.error())};
    reinitiate.erase(peer);
    if (fetched) {
      started_offline.erase(peer);
      started_unheard.insert(peer);
    } else {
      started_offline.insert_or_assign(peer, platform::crypto::sha256(card->to_json()));
    }
    return std::move(initiated->sealed);
  }
  return Err{AppError(AppError::NoSession)};
}

void AppController::stage(const Id& peer, std::vector<std::uint8_t> sealed) {
  outbox.push_back({peer, std::move(sealed), seq});
  ++staged_;
  unsaved_ = true;
}

Result<void, AppError> AppController::make_durable() {
  covered_ = false;
  if (!durability_hook_) return {};
  auto saved = durability_hook_(*this);
  if (!saved) return Err{AppError::persist(std::move(saved).error())};
  unsaved_ = false;
  covered_ = true;
  accepted_ = false;
  return {};
}

void AppController::accept_entry(std::size_t i) {
  accepted_ = true;
  const Id peer = outbox[i].peer;
  const std::uint64_t entry_seq = outbox[i].seq;
  outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(i));
  const auto message = log.find_seq(entry_seq);
  if (message == log.end()) return;
  // A group message is sent once every member's copy is; its copies share its seq with
  // nothing but older control entries, which only make it wait for them.
  const bool group_copy =
      !carries(peer, *message) && message->pending && message->direction == Direction::Outgoing;
  if (!carries(peer, *message) && !group_copy) return;
  if (group_copy) {
    auto group = parse_id(message->peer);
    if (!group || !groups.contains(*group)) return;
  }
  // A file in several chunks is sent once all of them are.
  const auto same = [&](const OutboxEntry& e) {
    return e.seq == entry_seq && (group_copy || carries(e.peer, *message));
  };
  const bool more = std::any_of(outbox.begin(), outbox.end(), same) ||
                    (group_copy && std::any_of(awaiting_card.begin(), awaiting_card.end(), same));
  if (more) return;
  log.edit(message).pending = false;
  if (group_copy) dirty_peers.insert(message->peer);
}

Result<void, AppError> AppController::submit_staged() {
  // Entries removed meanwhile (a conversation deleted) only make the range start earlier,
  // and offering an older entry in its order is what a flush does anyway.
  const std::size_t first = outbox.size() - std::min(staged_, outbox.size());
  staged_ = 0;
  if (first == outbox.size()) return {};
  // Until the state that sealed them is durable they wait, pending, for a later flush.
  if (unsaved_ && !make_durable()) return {};
  auto offered = offer_outbox(first, /*staged=*/true);
  if (offered.refused) return Err{std::move(*offered.refused)};
  return {};
}

AppController::Offered AppController::offer_outbox(std::size_t first, bool staged) {
  detail::SubmitRound round(*transport);
  for (const Id& peer : blocked)
    round.hold(peer);
  // A command offers what is still queued to its peers before its own entries, in order:
  // an entry a restart from an earlier save kept, though the relay took or delivered it
  // already, is taken again (the relay keeps one copy) instead of holding back the new one.
  std::set<Id> peers;
  for (std::size_t i = first; i < outbox.size(); ++i)
    peers.insert(outbox[i].peer);
  Offered out;
  for (std::size_t i = staged ? 0 : first; i < outbox.size() && !round.ended();) {
    const OutboxEntry& entry = outbox[i];
    const bool own = staged && i >= first;
    if (!own && !peers.contains(entry.peer)) {
      ++i;
      continue;
    }
    switch (round.offer(entry.peer, entry.ciphertext)) {
      case detail::SubmitRound::Outcome::Taken:
        // A flush changes what conversations show; a command's own answer says it.
        if (!own) dirty_peers.insert(hex_encode(entry.peer));
        accept_entry(i);
        if (i < first) --first;
        out.taken = true;
        continue;
      case detail::SubmitRound::Outcome::Waits:
        ++i;
        continue;
      case detail::SubmitRound::Outcome::Refused:
        break;
    }
    // Refused for good. What a command staged behind it for the peer would arrive with a
    // gap, so it goes too, and the command answers why; what a flush finds refused stays,
    // pending, for a later round, since nobody is there to be told.
    if (!own) {
      ++i;
      continue;
    }
    if (!out.refused)
      out.refused = AppError::transport(client::transport::display_text(*round.refusal()));
    const Id peer = entry.peer;
    covered_ = false;
    for (std::size_t j = outbox.size(); j-- > i;)
      if (outbox[j].peer == peer) outbox.erase(outbox.begin() + static_cast<std::ptrdiff_t>(j));
  }
  return out;
}

detail::SubmitRound::Outcome detail::SubmitRound::offer(const Id& peer,
                                                        std::span<const std::uint8_t> ciphertext) {
  if (ended_ || held_.contains(peer)) return Outcome::Waits;
  auto submitted = transport_.submit(peer, ciphertext);
  if (submitted) return Outcome::Taken;
  held_.insert(peer);
  const auto& error = submitted.error();
  if (!counts_as_network_failure(error)) {
    if (!refusal_) refusal_ = error;
    return Outcome::Refused;
  }
  // Only this peer's queue is full; anything else is the relay's as a whole.
  if (error.kind != client::transport::TransportError::Rejected ||
      error.text != kItemAlreadyPending)
    ended_ = true;
  return Outcome::Waits;
}

void AppController::unlog(std::uint64_t message_seq) {
  covered_ = false;
  erase_if(log, [&](const ChatMessage& m) { return m.seq == message_seq; });
}

bool AppController::can_send(std::string_view text) const {
  auto id = parse_id(text);
  if (!id) return false;
  if (client.has_session(*id)) return true;
  if (contacts.contains(*id)) return true;
  if (const auto group = groups.find(*id); group != groups.end()) return !group->second.ended;
  return false;
}

Result<void, AppError> AppController::send_command(const Command::Send& command) {
  auto peer = parse_id(command.peer);
  if (!peer) return Err{peer.error()};
  // Refused before sealing: a seal that fails still advances the session.
  if (command.text.size() > kMaxTextBytes) return Err{AppError(AppError::TextTooLong)};
  const std::span<const std::uint8_t> plaintext(
      reinterpret_cast<const std::uint8_t*>(command.text.data()), command.text.size());
  // What a replaced card may have lost goes first, so it is filed before this text.
  bool directory_missed = false;
  (void)resend_if_card_replaced(*peer, directory_missed);
  auto sealed = seal_for(*peer, plaintext);
  // Looked at just before, so whatever the seal found out was sent again then.
  card_replaced_.erase(*peer);
  if (!sealed) return Err{sealed.error()};
  if (!groups.contains(*peer)) note_sent_text(*peer, *sealed, seq);
  stage(*peer, std::move(*sealed));
  // Logged, pending, before the save: a restart re-submits the entry, and the history must
  // then hold what it carries.
  const ChatMessage message =
      push_message(Direction::Outgoing, *peer, command.text, std::nullopt, std::nullopt);
  log.back().digest = body_digest(plaintext);
  log.back().pending = true;
  if (auto submitted = submit_staged(); !submitted) {
    unlog(message.seq);
    return Err{submitted.error()};
  }
  return {};
}

}  // namespace orvalin::app
