// Receiving: "poll" retries the outbox, drops expired messages, fetches and opens every
// queued envelope and files what it holds. What it filed is durable (journaled or saved)
// before the request that lets the relay drop it, and whatever it produced leaves only
// after a save.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/keys/proof.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/json/json.hpp"
#include "outbox.hpp"
#include "strangers.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

using detail::as_bytes;
using detail::is_control;
using detail::kControlPrefix;

// The time to prove with when the relay refused `used` as older than a proof it already
// took for the route (a restart that lost the last time used while that was ahead of the
// clock): just past the relay's, when that is inside the relay's window of the clock.
std::optional<std::int64_t> past_newest_proof(const client::transport::TransportError& error,
                                              std::int64_t used, std::int64_t clock) {
  if (!error.newest_proof || *error.newest_proof <= used ||
      *error.newest_proof == std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  // `used` is at least the clock, so the difference is not negative; unsigned, since the
  // clock comes from the relay and may be anything.
  const std::uint64_t ahead =
      static_cast<std::uint64_t>(*error.newest_proof) - static_cast<std::uint64_t>(clock);
  if (ahead >= static_cast<std::uint64_t>(keys::kRouteProofWindowS)) return std::nullopt;
  return *error.newest_proof + 1;
}

}  // namespace

std::string detail::control_plaintext(const ResultValue& object) {
  std::string body(kControlPrefix);
  try {
    // Every text in a control object is valid UTF-8 already; replace guards the rest.
    body += object.dump(-1, ' ', false, ResultValue::error_handler_t::replace);
  } catch (const std::exception&) {
    fatal("control json serializes");
  }
  return body;
}

std::optional<std::vector<std::uint8_t>> AppController::seal_receipt(
    const Id& peer, std::span<const std::uint8_t> plaintext) {
  ResultValue control = ResultValue::object();
  control["digest"] = body_digest(plaintext);
  control["op"] = detail::kOpReceipt;
  const std::string body = detail::control_plaintext(control);
  // Only an existing session: a receipt never starts one and never waits in the outbox,
  // where it would hold back the user's own messages; it waits among the owed receipts.
  auto sealed = client.send(peer, as_bytes(body));
  if (!sealed) return std::nullopt;
  unsaved_ = true;
  return std::move(*sealed);
}

std::optional<ChatMessage> AppController::handle_control(const Id& sender,
                                                         std::span<const std::uint8_t> plaintext) {
  const std::string_view text(
      reinterpret_cast<const char*>(plaintext.data()) + kControlPrefix.size(),
      plaintext.size() - kControlPrefix.size());
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op_member = parsed->find("op");
  if (op_member == parsed->end() || !op_member->is_string()) return std::nullopt;
  const auto& op = op_member->get_ref<const std::string&>();

  using Handler =
      std::optional<ChatMessage> (AppController::*)(const Id&, const platform::json::Value&);
  struct ControlOp {
    std::string_view name;
    Handler handle;
  };
  static constexpr ControlOp kOps[] = {
      {detail::kOpReceipt, &AppController::on_receipt},
      {detail::kOpRead, &AppController::on_read},
      {detail::kOpTimer, &AppController::on_timer},
      {detail::kOpTimerAck, &AppController::on_timer_ack},
      {detail::kOpDelete, &AppController::on_delete},
      {detail::kOpAttachment, &AppController::on_attachment},
      {detail::kOpAttachmentChunk, &AppController::on_attachment_chunk},
      {detail::kOpKeyPackageRequest, &AppController::on_key_package_request},
      {detail::kOpKeyPackage, &AppController::on_key_package},
      {detail::kOpWelcome, &AppController::on_welcome},
      {detail::kOpCommit, &AppController::on_commit},
      {detail::kOpGroupMessage, &AppController::on_group_message},
      {detail::kOpLeave, &AppController::on_leave},
      {detail::kOpEnd, &AppController::on_end},
      {detail::kOpResend, &AppController::on_resend},
      {detail::kOpUnsent, &AppController::on_unsent},
      {detail::kOpWrittenUnder, &AppController::on_written_under},
      {detail::kOpResent, &AppController::on_resent},
  };
  // An op this version does not know is dropped.
  const auto entry = std::find_if(std::begin(kOps), std::end(kOps),
                                  [&](const ControlOp& known) { return known.name == op; });
  if (entry == std::end(kOps)) return std::nullopt;
  return (this->*entry->handle)(sender, *parsed);
}

std::optional<ChatMessage> AppController::file_envelope(std::span<const std::uint8_t> envelope) {
  covered_ = false;
  const auto digest = platform::crypto::sha256(envelope);
  if (std::find(filed_envelopes.begin(), filed_envelopes.end(), digest) != filed_envelopes.end())
    return std::nullopt;

  std::optional<Id> unopened;
  auto received = client.receive(*transport, envelope, &unopened);
  // The relay may have dropped it already, so one that may open later is kept, not
  // remembered as filed.
  if (!received && unopened && set_aside(*unopened, envelope, received.error().kind)) {
    last_receive_ok = false;
    return std::nullopt;
  }
  remember_filed(digest);
  if (!received) {
    last_receive_ok = false;
    unopened_envelopes.push_back(digest);
    if (unopened_envelopes.size() > kRememberedEnvelopes)
      unopened_envelopes.erase(unopened_envelopes.begin());
    if (unopened && !blocked.contains(*unopened)) {
      unopened_places_.push_back({digest, seq++});
      if (unopened_places_.size() > kRememberedEnvelopes)
        unopened_places_.erase(unopened_places_.begin());
    }
    // Only a peer this account already talks to is marked, so forged senders add nothing,
    // and a mark costs no more than the user's own next message to that peer. Anyone else
    // is asked too, within a small budget of its own (see ask_again).
    if (unopened && !blocked.contains(*unopened)) {
      if (client.has_session(*unopened) || contacts.contains(*unopened))
        reinitiate.insert(*unopened);
      ask_again(*unopened);
    }
    return std::nullopt;
  }
  last_receive_ok = true;
  const Id sender = received->sender;
  // The peer's keys worked both ways: a session started offline needs no new start.
  started_offline.erase(sender);
  started_unheard.erase(sender);
  const auto& plaintext = received->plaintext;
  if (blocked.contains(sender)) return std::nullopt;
  const auto owe_receipt = [&] {
    if (auto sealed = seal_receipt(sender, plaintext))
      owe_filed_receipt(sender, std::move(*sealed));
  };
  if (!is_control(plaintext)) return file_text(sender, plaintext);
  auto message = handle_control(sender, plaintext);
  if (auto text = std::exchange(resent_text_, std::nullopt))
    return file_text(sender, as_bytes(*text));
  if (!message) return std::nullopt;
  // What a control message files in the sender's own conversation (a file, an invitation)
  // counts as theirs; what it files in a group does not.
  message = detail::bound_stranger(*this, sender, std::move(*message));
  // A file that arrived is acknowledged over the control plaintext that carried it.
  if (message && message->att) owe_receipt();
  return message;
}

void AppController::remember_filed(const std::array<std::uint8_t, 32>& digest) {
  filed_envelopes.push_back(digest);
  if (filed_envelopes.size() > kRememberedEnvelopes)
    filed_envelopes.erase(
        filed_envelopes.begin(),
        filed_envelopes.end() - static_cast<std::ptrdiff_t>(kRememberedEnvelopes));
}

std::optional<ChatMessage> AppController::file_text(const Id& sender,
                                                    std::span<const std::uint8_t> text) {
  ChatMessage filed = push_message(Direction::Incoming, sender, detail::utf8_lossy(text),
                                   std::nullopt, std::nullopt);
  // Written before a timer change that reached this side first, it keeps the writer's.
  if (const auto written = take_written_under(sender, body_digest(text))) {
    filed.timer = *written;
    log.back().timer = *written;
  }
  // Moved only now: what is set on the filed message above is set on the log's last.
  if (const auto place = std::exchange(resent_place_, std::nullopt)) file_in_place(filed, *place);
  const std::uint64_t filed_seq = filed.seq;
  auto message = detail::bound_stranger(*this, sender, std::move(filed));
  // What was not kept is not acknowledged as delivered.
  if (message && message->seq == filed_seq)
    if (auto sealed = seal_receipt(sender, text)) owe_filed_receipt(sender, std::move(*sealed));
  return message;
}

void AppController::file_in_place(ChatMessage& filed, const Place& place) {
  const auto& segments = room_.segments();
  if (place.seq >= filed.seq || (!segments.empty() && place.seq <= segments.back().last)) return;
  // Everything from the place on is newer than every segment, so it is taken off the end
  // and appended again behind the copy, which changes no segment.
  const auto at = std::upper_bound(log.begin(), log.end() - 1, place.seq,
                                   [](std::uint64_t s, const ChatMessage& m) { return s < m.seq; });
  std::vector<ChatMessage> later(at, log.end() - 1);
  ChatMessage moved = log.back();
  log.erase(at, log.end());
  // It keeps the time it came, from which its timer runs, as on every other message.
  moved.seq = place.seq;
  log.push_back(moved);
  for (ChatMessage& m : later)
    log.push_back(std::move(m));
  filed = std::move(moved);
  // The sweep's floor counts on messages only ever being appended.
  expiry_floor_.known = false;
}

bool AppController::set_aside(const Id& sender, std::span<const std::uint8_t> envelope,
                              client::ClientError::Kind error) {
  const auto from_sender = [&](const OutboxEntry& e) { return e.peer == sender; };
  // What follows a kept first message of the same sender rides the session it starts.
  const bool unchecked = error == client::ClientError::DirectoryTransport;
  if (!unchecked && !std::ranges::any_of(awaiting_sender_card, from_sender)) return false;
  if (blocked.contains(sender)) return false;
  if (unchecked) sender_card_missed_ = true;
  covered_ = false;
  const auto same = [&](const OutboxEntry& e) {
    return std::ranges::equal(e.ciphertext, envelope);
  };
  // Served again by the relay while it waited.
  if (std::ranges::any_of(awaiting_sender_card, same)) return true;
  std::size_t bytes = envelope.size();
  for (const OutboxEntry& e : awaiting_sender_card)
    bytes += e.ciphertext.size();
  if (awaiting_sender_card.size() >= kMaxAwaitingSenderCard || bytes > kMaxAwaitingSenderBytes)
    return false;
  // Filed in a later poll, it still gets the timer the sender writes under as of now, which
  // the sender's timer change behind it, filed first, would otherwise replace.
  const std::uint64_t timer = filing_timer(Direction::Incoming, sender);
  awaiting_sender_card.push_back(
      {sender,
       {envelope.begin(), envelope.end()},
       timer == std::numeric_limits<std::uint64_t>::max() ? timer : timer + 1});
  unsaved_ = true;
  return true;
}

bool AppController::file_set_aside(ResultValue& messages, std::vector<std::uint64_t>& filed) {
  if (awaiting_sender_card.empty()) return false;
  std::vector<OutboxEntry> waiting = std::exchange(awaiting_sender_card, {});
  const std::size_t before = waiting.size();
  sender_card_missed_ = false;
  for (OutboxEntry& entry : waiting) {
    // One request the directory did not answer is enough for this poll.
    if (sender_card_missed_) {
      awaiting_sender_card.push_back(std::move(entry));
      continue;
    }
    if (entry.seq > 0) filing_as_arrived_.emplace(entry.peer, entry.seq - 1);
    auto message = file_envelope(entry.ciphertext);
    filing_as_arrived_.reset();
    if (message) {
      filed.push_back(message->seq);
      messages.push_back(message_result(*message));
    }
  }
  // Nothing is set aside again unless the directory missed, so the same count is no change.
  const bool changed = awaiting_sender_card.size() != before;
  if (changed) {
    unsaved_ = true;
    covered_ = false;
  }
  return changed;
}

bool AppController::end_batch(bool filed) {
  const bool save = filed || unsaved_;
  if (save && !make_durable()) {
    // Staged replies stay queued for a flush after a save that works; receipts wait too.
    staged_ = 0;
    return false;
  }
  // What this batch staged goes first: a request to send again starts a session, and the
  // receipts sealed after it on that session open only behind its first message.
  (void)submit_staged();
  // Receipts the save just held that a restart from it sends again are copies, which the
  // relay keeps once and the peer skips by its filed digests, as for a send; those owed
  // from before need a save that forgets them.
  if (send_receipts() && !save) dirty = true;
  return true;
}

void AppController::owe_filed_receipt(const Id& peer, std::vector<std::uint8_t> sealed) {
  detail::owe_receipt(*this, peer, std::move(sealed), now_unix_s());
  ++unoffered_receipts_[peer];
}

bool AppController::receipts_would_overflow() const {
  // A peer owed this many since they were last offered: the batch ends and sends them, so a
  // long backlog goes out in steps rather than all at the end of a poll that may not end.
  if (std::ranges::any_of(unoffered_receipts_,
                          [](const auto& peer) { return peer.second >= kMaxOwedPerPeer; }))
    return true;
  if (unoffered_receipts_.empty() || owed_receipts.size() < kMaxOwedReceipts) return false;
  // At the total bound the next stranger's receipt pushes out the oldest of the stranger
  // owed the most (or of the one it is for, one more): stop while such a stranger has one
  // not offered yet. A peer whose queue stays full holds only offered ones, so it forces no
  // early save; nothing owed to anyone else is pushed out.
  std::map<Id, std::size_t> per_stranger;
  for (const OutboxEntry& receipt : owed_receipts)
    if (detail::is_stranger(*this, receipt.peer)) ++per_stranger[receipt.peer];
  std::size_t most = 0;
  for (const auto& [peer, count] : per_stranger)
    most = std::max(most, count);
  return std::ranges::any_of(unoffered_receipts_, [&](const auto& peer) {
    const auto held = per_stranger.find(peer.first);
    return peer.second > 0 && held != per_stranger.end() && held->second + 1 >= most;
  });
}

std::uint64_t AppController::filing_timer(Direction direction, const Id& peer) const {
  if (filing_as_arrived_ && direction == Direction::Incoming && filing_as_arrived_->first == peer)
    return filing_as_arrived_->second;
  return detail::timer_for(*this, direction, peer);
}

bool AppController::send_receipts() {
  unoffered_receipts_.clear();
  const std::size_t owed = owed_receipts.size();
  detail::drop_stale_owed(*this, now_unix_s());
  detail::SubmitRound round(*transport);
  // A receipt may be sealed on a session whose first message still waits in the outbox;
  // ahead of it the peer could not open it.
  for (const OutboxEntry& entry : outbox)
    round.hold(entry.peer);
  // Taken or refused for good, a receipt is done with; the rest waits for the next round.
  std::erase_if(owed_receipts, [&](const OutboxEntry& receipt) {
    return round.offer(receipt.peer, receipt.ciphertext) != detail::SubmitRound::Outcome::Waits;
  });
  return owed_receipts.size() != owed;
}

bool AppController::flush_outbox() {
  if (outbox.empty()) return false;
  // An entry staged by a command whose save failed is not durable yet.
  if (unsaved_ && !make_durable()) return false;
  return offer_outbox(0, /*staged=*/false).taken;
}

void AppController::replay_journal(std::span<const std::vector<std::uint8_t>> envelopes,
                                   std::optional<std::int64_t> proof_time, bool poll_ended) {
  if (proof_time) {
    poll_floor_ = std::max(poll_floor_, poll_ended ? *proof_time : *proof_time + 1);
    restored_at_.reset();
  }
  // Anyone may have sent them.
  if (!envelopes.empty()) {
    read_all_parts();
    read_for_start();
  }
  for (const auto& envelope : envelopes)
    if (auto message = file_envelope(envelope)) unreported.push_back(message->seq);
  // Replies and receipts wait for the next poll, after the host's save.
  staged_ = 0;
  unsaved_ = true;
  if (!envelopes.empty()) dirty = true;
}

bool AppController::sweep_expired() {
  const std::int64_t now = now_unix_s();
  bool expired = false;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const auto earliest_of = [&](const ChatMessage& m) { return msg_expires_at(m).value_or(kNever); };
  ExpiryFloor& floor = expiry_floor_;
  // Segments whose messages may have expired are read: what expired goes as it loads.
  const std::size_t before = log.size();
  expired = load_segments([&](const LogSegment& segment) {
    return segment.index && segment.index->expires && *segment.index->expires <= now;
  });
  if (expired || log.size() != before) floor.known = false;
  if (floor.known && floor.timers == disappearing && floor.peer_timers == disappearing_peer) {
    // Messages are only ever appended, so those logged since are at most the last
    // seq - floor.seq of the log.
    const auto added =
        static_cast<std::size_t>(std::min<std::uint64_t>(seq - floor.seq, log.size()));
    for (std::size_t i = log.size() - added; i < log.size(); ++i)
      floor.earliest = std::min(floor.earliest, earliest_of(std::as_const(log)[i]));
    floor.seq = seq;
    if (now < floor.earliest) return expired;
  }
  std::int64_t earliest = kNever;
  erase_if(log, [&](const ChatMessage& m) {
    // As msg_expired, with the time kept for the floor.
    const std::int64_t at = earliest_of(m);
    if (now < at) {
      earliest = std::min(earliest, at);
      return false;
    }
    covered_ = false;
    dirty_peers.insert(m.peer);
    expired = true;
    return true;
  });
  floor = ExpiryFloor{true, seq, earliest, disappearing, disappearing_peer};
  return expired;
}

Result<AppController::Fetched, AppError> AppController::fetch_queued(bool changed) {
  // One route proof for every fetch of this poll. The relay takes a fetch with the proof
  // time of the fetch before as leave to drop what that one served, so no poll may reuse
  // the time of one that ended before what it fetched was durable: not a later poll of
  // this process (the floor), nor the first one after a restart. A journal names the last
  // time used; without one, the first poll after a restore waits until the clock has
  // passed any time the process before can have used (allowing a second between the two
  // processes' measures of the relay's clock).
  if (restored_at_ && durability_hook_) {
    while (now_unix_s() < *restored_at_ + 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  restored_at_.reset();
  const std::int64_t clock = transport->proof_time();
  std::int64_t proof_time = 0;
  client::transport::PollAuth auth;
  // A time the journal could not record is not fetched with: a restart would not know to
  // pass it.
  std::optional<std::string> unrecorded;
  const auto prove_with = [&](std::int64_t time) {
    proof_time = time;
    poll_floor_ = time;
    auth = client.sign_poll_auth(time);
    if (!journal_hook_) return true;
    auto recorded = journal_hook_({JournalRecord::PollStart, time, {}});
    if (!recorded) unrecorded = std::move(recorded).error();
    return recorded.ok();
  };
  Fetched out{false, false, ResultValue::array()};
  bool journaled = prove_with(std::max(clock, poll_floor_)) && journal_hook_;
  if (unrecorded) {
    if (changed) dirty = true;
    return Err{AppError::persist(*unrecorded)};
  }
  std::vector<std::uint64_t> filed;
  // Kept in the state, so durable already; what filing them changed is saved below.
  const bool refiled = file_set_aside(out.messages, filed);
  if (refiled) out.any = true;

  // The relay drops an envelope when the next fetch of the same proof asks, so before each
  // fetch the envelope before it must be durable: journaled, or saved with the whole state
  // once the journal is full or missing.
  std::size_t unsaved_envelopes = 0;
  bool drained = false;
  bool moved_past = false;
  for (;;) {
    if (unsaved_envelopes > 0 &&
        (!journaled || unsaved_envelopes >= kMaxUnsavedEnvelopes || receipts_would_overflow())) {
      // Without a save the relay must not be asked again; the rest waits there, and the
      // next poll must not let the relay drop what this one fetched last.
      if (!end_batch(true)) {
        poll_floor_ = proof_time + 1;
        break;
      }
      unsaved_envelopes = 0;
      journaled = journal_hook_ && journal_hook_({JournalRecord::PollStart, proof_time, {}});
    }
    auto polled = transport->poll(client.account_id(), auth);
    if (!polled && !moved_past) {
      // Once per poll, so a relay cannot keep it going; nothing was served for the refused
      // proof, and what this poll fetched before is durable already.
      if (const auto later = past_newest_proof(polled.error(), proof_time, clock)) {
        moved_past = true;
        if (prove_with(*later)) continue;
      }
    }
    if (!polled) {
      // Unless the request never left, its answer may have been lost after the relay served
      // it under this time.
      if (!polled.error().unsent) poll_floor_ = proof_time + 1;
      if (unsaved_envelopes > 0 || refiled || staged_ > 0 || !owed_receipts.empty())
        (void)end_batch(unsaved_envelopes > 0 || refiled);
      // Filed, and in the history, yet no answer reported them: the next poll does.
      unreported.insert(unreported.end(), filed.begin(), filed.end());
      if (changed || out.any) dirty = true;
      if (unrecorded) return Err{AppError::persist(*unrecorded)};
      return Err{AppError::transport(client::transport::display_text(polled.error()))};
    }
    if (!polled->has_value()) {
      drained = true;
      break;
    }
    // Before this copy takes anything: another copy may run the account now, and then the
    // message stays at the relay for it.
    if (replaced_elsewhere()) {
      if (changed || out.any) dirty = true;
      return Err{AppError(AppError::Replaced)};
    }
    out.any = true;
    ++unsaved_envelopes;
    // A journal that cannot take it leaves the whole save before the next fetch.
    if (journaled && !journal_hook_({JournalRecord::Envelope, proof_time, **polled}))
      journaled = false;
    if (auto message = file_envelope(**polled)) {
      filed.push_back(message->seq);
      out.messages.push_back(message_result(*message));
    }
  }
  const bool saved = unsaved_envelopes > 0 || refiled || staged_ > 0 || !owed_receipts.empty()
                         ? end_batch(unsaved_envelopes > 0 || refiled)
                         : true;
  // Everything served under this time is durable now, so a restart may use it again
  // instead of pushing the next proof a second ahead of the clock.
  if (drained && saved && journal_hook_)
    (void)journal_hook_({JournalRecord::PollEnd, proof_time, {}});
  out.drained = drained && saved;
  return out;
}

Result<ResultValue, AppError> AppController::poll_command() {
  covered_ = false;
  copy_asked_ = false;
  if (replaced_elsewhere(/*idle=*/true)) return Err{AppError(AppError::Replaced)};
  bool sealed = seal_awaiting_card();
  // Checked before anything queued on such a session leaves, now that the relay answers.
  bool directory_missed = false;
  std::vector<Id> started;
  for (const auto& [peer, card] : started_offline)
    started.push_back(peer);
  for (const Id& peer : started)
    if (resend_if_card_replaced(peer, directory_missed)) sealed = true;
  const bool flushed = flush_outbox() || sealed;
  const bool expired = sweep_expired();
  auto fetched = fetch_queued(flushed || expired);
  if (!fetched) return Err{fetched.error()};
  if (send_again()) fetched->any = true;

  // Queue drained. A card whose key a session used up, or one a restored backup may lack
  // the keys of, is replaced.
  bool changed = flushed || expired || fetched->any;
  // Files are given up only once nothing of theirs can still be waiting at the relay.
  if (fetched->drained && expire_partials(now_unix_s())) {
    covered_ = false;
    changed = true;
  }
  if (unpublished_card) {
    // A new card waits for the directory before another one is made.
    if (upload_unpublished_card()) {
      republish_card = false;
      changed = true;
    }
  } else if (!client.has_retained_key() || republish_card || client.taking_over()) {
    if (publish_self()) republish_card = false;
    changed = true;
  }
  // What the poll's own durability save holds needs no second save by the host.
  if (changed && (!covered_ || accepted_)) dirty = true;

  ResultValue messages = ResultValue::array();
  for (const std::uint64_t s : unreported) {
    const auto m =
        std::find_if(log.begin(), log.end(), [&](const ChatMessage& c) { return c.seq == s; });
    if (m != log.end()) messages.push_back(message_result(*m));
  }
  unreported.clear();
  for (ResultValue& m : fetched->messages)
    messages.push_back(std::move(m));
  ResultValue out = poll_answer(std::move(messages), take_dirty_peers());
  // Said only while the directory has yet to take this copy's card, so that the window does
  // not call the copy ready before others can reach it.
  if (unpublished_card) out["card_pending"] = true;
  return out;
}

ResultValue AppController::poll_answer(ResultValue messages, std::vector<std::string> updated) {
  if (answers_may_be_lost_) {
    // A conversation with nothing but changes is repeated a few times only: a page that
    // holds no view of it never reads its history.
    constexpr int kRepeats = 3;
    // A page that never reads history must not grow this without end.
    constexpr std::size_t kMaxUnconfirmed = 4096;
    const std::vector<std::string> fresh = updated;
    std::set<std::uint64_t> reported;
    for (const ResultValue& m : messages)
      reported.insert(m["seq"].get<std::uint64_t>());
    ResultValue repeated = ResultValue::array();
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
      Unread& unread = it->second;
      std::erase_if(unread.seqs, [&](std::uint64_t s) {
        const auto m =
            std::find_if(log.begin(), log.end(), [&](const ChatMessage& c) { return c.seq == s; });
        if (m == log.end()) return true;
        if (reported.insert(s).second) repeated.push_back(message_result(*m));
        return false;
      });
      if (unread.seqs.empty() && ++unread.repeats > kRepeats) {
        it = unconfirmed_.erase(it);
        continue;
      }
      updated.push_back(it->first);
      ++it;
    }
    for (ResultValue& m : messages) {
      const std::string peer = m["peer"].get<std::string>();
      unconfirmed_[peer].seqs.push_back(m["seq"].get<std::uint64_t>());
      repeated.push_back(std::move(m));
    }
    messages = std::move(repeated);
    for (const std::string& peer : fresh)
      unconfirmed_[peer].repeats = 0;
    std::sort(updated.begin(), updated.end());
    updated.erase(std::unique(updated.begin(), updated.end()), updated.end());
    if (reported.size() > kMaxUnconfirmed) unconfirmed_.clear();
  }
  ResultValue updated_out = ResultValue::array();
  for (std::string& id : updated)
    updated_out.push_back(std::move(id));
  ResultValue out = ResultValue::object();
  out["messages"] = std::move(messages);
  out["updated"] = std::move(updated_out);
  return out;
}

}  // namespace orvalin::app
