// Receiving: "poll" retries the outbox, drops expired messages, fetches and opens every
// queued envelope and files what it holds. What it filed is durable (journaled or saved)
// before the request that lets the relay drop it, and whatever it produced leaves only
// after a save.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/fatal.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/json/json.hpp"
#include "outbox.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

using detail::as_bytes;
using detail::is_control;
using detail::kControlPrefix;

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
  // Only an existing session: a receipt never starts one, never waits in the outbox and is
  // never retried.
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
  filed_envelopes.push_back(digest);
  if (filed_envelopes.size() > kRememberedEnvelopes)
    filed_envelopes.erase(
        filed_envelopes.begin(),
        filed_envelopes.end() - static_cast<std::ptrdiff_t>(kRememberedEnvelopes));

  std::optional<Id> unopened;
  auto received = client.receive(*transport, envelope, &unopened);
  if (!received) {
    last_receive_ok = false;
    // Only a peer this account already talks to is marked, so forged senders add nothing,
    // and a mark costs no more than the user's own next message to that peer.
    if (unopened && !blocked.contains(*unopened) &&
        (client.has_session(*unopened) || contacts.contains(*unopened)))
      reinitiate.insert(*unopened);
    return std::nullopt;
  }
  last_receive_ok = true;
  const Id sender = received->sender;
  const auto& plaintext = received->plaintext;
  if (blocked.contains(sender)) return std::nullopt;
  const auto owe_receipt = [&] {
    if (auto sealed = seal_receipt(sender, plaintext))
      owed_receipts_.emplace_back(sender, std::move(*sealed));
  };
  if (!is_control(plaintext)) {
    ChatMessage message = push_message(Direction::Incoming, sender, detail::utf8_lossy(plaintext),
                                       std::nullopt, std::nullopt);
    owe_receipt();
    return message;
  }
  auto message = handle_control(sender, plaintext);
  if (!message) return std::nullopt;
  // A file that arrived is acknowledged over the control plaintext that carried it.
  if (message->att) owe_receipt();
  return message;
}

bool AppController::end_batch(bool filed) {
  if ((filed || unsaved_) && !make_durable()) {
    // Staged replies stay queued for a flush after a save that works; receipts wait too.
    staged_ = 0;
    return false;
  }
  std::erase_if(owed_receipts_, [&](const auto& receipt) {
    auto submitted = transport->submit(receipt.first, receipt.second);
    return submitted || !detail::counts_as_network_failure(submitted.error());
  });
  (void)submit_staged();
  return true;
}

bool AppController::flush_outbox() {
  if (outbox.empty()) return false;
  // An entry staged by a command whose save failed is not durable yet.
  if (unsaved_ && !make_durable()) return false;
  std::set<Id> already_pending;
  bool flushed = false;
  for (std::size_t i = 0; i < outbox.size();) {
    const OutboxEntry& entry = outbox[i];
    if (already_pending.contains(entry.peer) || blocked.contains(entry.peer)) {
      ++i;
      continue;
    }
    auto submitted = transport->submit(entry.peer, entry.ciphertext);
    if (submitted) {
      dirty_peers.insert(hex_encode(entry.peer));
      accept_entry(i);
      flushed = true;
      continue;
    }
    const auto& error = submitted.error();
    if (error.kind == client::transport::TransportError::Rejected &&
        error.text == kItemAlreadyPending) {
      already_pending.insert(entry.peer);
      ++i;
      continue;
    }
    break;
  }
  return flushed;
}

void AppController::replay_journal(std::span<const std::vector<std::uint8_t>> envelopes,
                                   std::optional<std::int64_t> proof_time) {
  if (proof_time) {
    poll_floor_ = std::max(poll_floor_, *proof_time + 1);
    restored_at_.reset();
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
  std::erase_if(log, [&](const ChatMessage& m) {
    if (!msg_expired(disappearing, m, now)) return false;
    covered_ = false;
    dirty_peers.insert(m.peer);
    expired = true;
    return true;
  });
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
  const std::int64_t proof_time = std::max(transport->proof_time(), poll_floor_);
  poll_floor_ = proof_time;
  const auto auth = client.sign_poll_auth(proof_time);

  // The relay drops an envelope when the next fetch of the same proof asks, so before each
  // fetch the envelope before it must be durable: journaled, or saved with the whole state
  // once the journal is full or missing.
  Fetched out{false, ResultValue::array()};
  bool journaled = journal_hook_ && journal_hook_({JournalRecord::PollStart, proof_time, {}});
  std::size_t unsaved_envelopes = 0;
  std::vector<std::uint64_t> filed;
  for (;;) {
    if (unsaved_envelopes > 0 && (!journaled || unsaved_envelopes >= kMaxUnsavedEnvelopes)) {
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
    if (!polled) {
      if (unsaved_envelopes > 0 || staged_ > 0 || !owed_receipts_.empty())
        (void)end_batch(unsaved_envelopes > 0);
      // Filed, and in the history, yet no answer reported them: the next poll does.
      unreported.insert(unreported.end(), filed.begin(), filed.end());
      if (changed || out.any) dirty = true;
      return Err{AppError::transport(client::transport::display_text(polled.error()))};
    }
    if (!polled->has_value()) break;
    out.any = true;
    ++unsaved_envelopes;
    // A journal that cannot take it leaves the whole save before the next fetch.
    if (journaled && !journal_hook_({JournalRecord::Envelope, proof_time, **polled}))
      journaled = false;
    if (auto message = file_envelope(**polled)) {
      filed.push_back(message->seq);
      out.messages.push_back(to_result_value(*message));
    }
  }
  if (unsaved_envelopes > 0 || staged_ > 0 || !owed_receipts_.empty())
    (void)end_batch(unsaved_envelopes > 0);
  return out;
}

Result<ResultValue, AppError> AppController::poll_command() {
  covered_ = false;
  const bool flushed = flush_outbox();
  const bool expired = sweep_expired();
  auto fetched = fetch_queued(flushed || expired);
  if (!fetched) return Err{fetched.error()};

  // Queue drained. A card whose key a session used up, or one a restored backup may lack
  // the keys of, is replaced.
  bool changed = flushed || expired || fetched->any;
  if (!client.has_retained_key() || republish_card) {
    if (publish_self()) republish_card = false;
    changed = true;
  }
  // What the poll's own durability save holds needs no second save by the host.
  if (changed && !covered_) dirty = true;

  ResultValue messages = ResultValue::array();
  for (const std::uint64_t s : unreported) {
    const auto m =
        std::find_if(log.begin(), log.end(), [&](const ChatMessage& c) { return c.seq == s; });
    if (m != log.end()) messages.push_back(to_result_value(*m));
  }
  unreported.clear();
  for (ResultValue& m : fetched->messages)
    messages.push_back(std::move(m));
  ResultValue updated = ResultValue::array();
  for (std::string& id : take_dirty_peers())
    updated.push_back(std::move(id));
  ResultValue out = ResultValue::object();
  out["messages"] = std::move(messages);
  out["updated"] = std::move(updated);
  return out;
}

}  // namespace orvalin::app
