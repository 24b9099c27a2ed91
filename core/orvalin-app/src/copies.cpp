// One account, one running copy: a copy that another copy has replaced (a backup restored
// elsewhere, a copied folder) stops taking the account's messages and sending in its name,
// since every message it took would be one the copy in use never has. And what did not
// open here (sent to the other copy's sessions) is asked for again.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

namespace tp = client::transport;

// However many messages fail to open, a peer is asked, and a request answered, once in
// this long; a request sends again at most this many texts, the newest.
constexpr std::int64_t kAgainIntervalS = 60 * 60;
constexpr std::size_t kMaxSentAgain = 64;
// Requests to send again to senders this account holds nothing of, at most, per interval.
constexpr std::size_t kMaxUnheldAsks = 4;
// A text sent again names at most this many envelopes it went out in before.
constexpr std::size_t kMaxNamedEnvelopes = 8;
// How long a running copy that takes nothing goes without asking the directory whether
// another copy took the account over.
constexpr std::int64_t kIdleCopyCheckS = 5 * 60;

constexpr std::string_view kUnopenedNotice =
    "\u26A0\uFE0F A message from this contact could not be opened here and was not delivered.";
constexpr std::string_view kSentAgainNotice =
    "\u26A0\uFE0F This contact could not open a message from you. What they had not "
    "received was sent again.";
constexpr std::string_view kNotDeliveredNotice =
    "\u26A0\uFE0F This contact could not open a message from you, and it could not be sent "
    "again: a message was not delivered.";

// Whether the peer's last time in `when` is recent enough to do nothing now; if not, now
// becomes its last time. Times past the interval (or ahead of the clock) are forgotten, and
// beyond the bound the longest ago, so the record holds only what still limits someone.
bool too_soon(std::map<Id, std::int64_t>& when, const Id& peer) {
  const std::int64_t now = now_unix_s();
  const auto recent = [now](std::int64_t at) { return now >= at && now - at < kAgainIntervalS; };
  std::erase_if(when, [&](const auto& entry) { return !recent(entry.second); });
  if (when.contains(peer)) return true;
  if (when.size() >= AppController::kMaxAgainPeers)
    when.erase(std::ranges::min_element(when, {}, [](const auto& e) { return e.second; }));
  when[peer] = now;
  return false;
}

// The relay as seen by a replaced copy: what would take the account's messages or speak
// for it is refused as if the relay were out of reach, so sends stay pending here.
class RetiredTransport final : public tp::ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;

  tp::TransportResult<void> submit(tp::Route, tp::Bytes) override { return refused(); }
  tp::TransportResult<std::optional<std::vector<std::uint8_t>>> poll(tp::Route,
                                                                     const tp::PollAuth&) override {
    return refused();
  }
  tp::TransportResult<void> publish_card(tp::PublicKeyBytes, tp::Bytes,
                                         tp::SignatureBytes) override {
    return refused();
  }
  tp::TransportResult<std::string> publish_pairing(tp::PublicKeyBytes, tp::Bytes,
                                                   tp::SignatureBytes) override {
    return refused();
  }
  tp::TransportResult<tp::UsernameClaimOutcome> claim_username(tp::PublicKeyBytes, std::string_view,
                                                               tp::SignatureBytes) override {
    return refused();
  }

 private:
  static Err<tp::TransportError> refused() {
    return Err(
        tp::TransportError::network(std::string(display_text(AppError(AppError::Replaced)))));
  }
};

}  // namespace

void AppController::retire() {
  if (retired_) return;
  retired_ = true;
  transport = std::make_unique<RetiredTransport>(std::move(transport));
}

bool AppController::replaced_elsewhere(bool idle) {
  const bool known = client.replaced();
  if (!known) {
    if (copy_asked_) return false;
    // A poll that takes nothing costs the directory a request only once a while; the first
    // of this process, and any before something is taken or a card goes out, always ask.
    const std::int64_t now = now_unix_s();
    if (idle && copy_checked_at_ && now >= *copy_checked_at_ &&
        now - *copy_checked_at_ < kIdleCopyCheckS)
      return false;
    auto replaced = client.replaced_elsewhere(*transport);
    // A directory out of reach is asked again before the poll takes anything.
    if (!replaced) return false;
    copy_asked_ = true;
    copy_checked_at_ = now;
    if (!*replaced) return false;
    dirty = true;
  }
  retire();
  return true;
}

// A control message of one op alone, sealed for the peer and staged; false when it could not
// be sealed.
bool AppController::stage_op(const Id& peer, std::string_view op, ResultValue control) {
  control["op"] = op;
  auto sealed = seal_for(peer, detail::as_bytes(detail::control_plaintext(control)));
  if (!sealed) return false;
  stage(peer, std::move(*sealed));
  return true;
}

ChatMessage AppController::unopened_notice(const Id& peer) {
  return push_notice(peer, std::string(kUnopenedNotice));
}

bool AppController::ask_unheld(const Id& peer, std::string_view control) {
  // Anyone can name any sender on a message that does not open, so however many names come,
  // only a few such requests go out in a while, and what they leave behind goes with them.
  const std::int64_t now = now_unix_s();
  const auto stale = [&](std::int64_t at) { return at > now || now - at >= kAgainIntervalS; };
  std::erase_if(unheld_asks_, stale);
  if (unheld_asks_.size() >= kMaxUnheldAsks) return false;
  std::erase_if(asked_again, [&](const auto& asked) { return stale(asked.second); });
  if (too_soon(asked_again, peer)) return false;
  unheld_asks_.push_back(now);
  // A first message from the card the directory holds now; the card is not kept, so the
  // sender stays as much a stranger as before.
  auto card = client.fetch_contact(*transport, peer);
  if (!card) return false;
  auto initiated = client.initiate(*card, detail::as_bytes(control));
  if (!initiated) return false;
  stage(peer, std::move(initiated->sealed));
  return true;
}

void AppController::ask_again(const Id& peer) {
  if (!client.has_session(peer) && !contacts.contains(peer)) {
    // Nothing is said here of a message from someone this account holds nothing of: it
    // may never have been meant for anyone here.
    ResultValue request = ResultValue::object();
    request["op"] = detail::kOpResend;
    request["resent"] = true;
    if (ask_unheld(peer, detail::control_plaintext(request))) awaiting_again_.insert(peer);
    return;
  }
  if (too_soon(asked_again, peer)) return;
  // Asked, it says nothing here: what did not open may have been a receipt, and the peer
  // either sends the message again or answers that it cannot. The peer is marked for a new
  // start, so this goes out as a first message from its card.
  ResultValue request = ResultValue::object();
  request["resent"] = true;
  if (stage_op(peer, detail::kOpResend, std::move(request))) {
    awaiting_again_.insert(peer);
    return;
  }
  const ChatMessage notice = unopened_notice(peer);
  unreported.push_back(notice.seq);
  dirty_peers.insert(notice.peer);
}

std::optional<ChatMessage> AppController::on_unsent(const Id& sender,
                                                    const platform::json::Value&) {
  // Unasked, it is dropped: no peer can make this conversation say a message was lost.
  if (awaiting_again_.erase(sender) == 0) return std::nullopt;
  return unopened_notice(sender);
}

std::optional<ChatMessage> AppController::on_resend(const Id& sender,
                                                    const platform::json::Value& object) {
  // Answered once the poll has filed everything queued, so that receipts sent with the
  // request count. A stranger was sent nothing to send again, and is not remembered.
  if (detail::is_stranger(*this, sender) || too_soon(answered_again, sender)) return std::nullopt;
  again_due.insert(sender);
  const auto named = object.find("resent");
  if (named != object.end() && named->is_boolean() && named->get<bool>())
    again_named.insert(sender);
  else
    again_named.erase(sender);
  return std::nullopt;
}

std::optional<ChatMessage> AppController::on_resent(const Id& sender,
                                                    const platform::json::Value& object) {
  const auto text = object.find("text");
  const auto of = object.find("of");
  if (text == object.end() || !text->is_string() || of == object.end() || !of->is_array() ||
      of->size() > kMaxNamedEnvelopes)
    return std::nullopt;
  std::vector<std::array<std::uint8_t, 32>> firsts;
  for (const platform::json::Value& name : *of) {
    if (!name.is_string()) return std::nullopt;
    auto digest = parse_id(name.get_ref<const std::string&>());
    if (!digest) return std::nullopt;
    firsts.push_back(*digest);
  }
  const auto held = [](const auto& list, const auto& digest) {
    return std::find(list.begin(), list.end(), digest) != list.end();
  };
  // One of its first envelopes opened here, so the text is here already (or was, before a
  // timer or the user took it); one that did not open, or never came, leaves it new.
  for (const auto& digest : firsts)
    if (held(filed_envelopes, digest) && !held(unopened_envelopes, digest)) {
      // The timer said ahead of this copy is not one for a later text that reads the same.
      (void)take_written_under(sender,
                               body_digest(detail::as_bytes(text->get_ref<const std::string&>())));
      return std::nullopt;
    }
  // Filed where the first of them came, when that is known.
  for (const auto& digest : firsts) {
    const auto place =
        std::ranges::find_if(unopened_places_, [&](const Place& p) { return p.digest == digest; });
    if (place == unopened_places_.end()) continue;
    if (!resent_place_ || place->seq < resent_place_->seq) resent_place_ = *place;
    unopened_places_.erase(place);
  }
  // A first envelope that comes after its copy is a copy too.
  for (const auto& digest : firsts) {
    std::erase(unopened_envelopes, digest);
    if (!held(filed_envelopes, digest)) remember_filed(digest);
  }
  resent_text_ = text->get<std::string>();
  return std::nullopt;
}

void AppController::note_sent_text(const Id& peer, std::span<const std::uint8_t> sealed,
                                   std::uint64_t message) {
  const auto digest = platform::crypto::sha256(sealed);
  sent_texts.push_back({peer, {digest.begin(), digest.end()}, message});
  if (sent_texts.size() > kMaxSentTexts) sent_texts.erase(sent_texts.begin());
}

bool AppController::resend_unacknowledged(const Id& peer, bool named, bool asked) {
  resend_offline_copies(peer);
  const std::string hex = hex_encode(peer);
  load_segments([&](const LogSegment& segment) {
    return room_.may_wait(segment, hex, ContentRoom::Waiting::Delivery);
  });
  // Acknowledged messages arrived somewhere. Pending ones are still on their way, unless this
  // side found out itself that the session they went on may not open: then they go again
  // too, behind their first copies.
  std::vector<ChatMessage> again;
  bool unsendable = false;
  for (const ChatMessage& m : log) {
    if (m.peer != hex || m.direction != Direction::Outgoing || m.delivered || (asked && m.pending))
      continue;
    if (m.att)
      unsendable = true;
    else
      again.push_back(m);
  }
  if (again.size() > kMaxSentAgain) {
    unsendable = true;
    again.erase(again.begin(), again.end() - static_cast<std::ptrdiff_t>(kMaxSentAgain));
  }
  // Nothing unacknowledged: what did not open was a receipt or the like, or arrived at
  // another copy of the account, where its user sees it.
  if (again.empty() && !unsendable) return false;
  std::size_t sent = 0;
  for (const ChatMessage& m : again) {
    // Sent again after whatever the peer has taken since, a timer change included.
    if (!stage_written_under(peer, body_digest(detail::as_bytes(m.text)), m.timer)) {
      unsendable = true;
      break;
    }
    std::string plaintext = m.text;
    // A receipt names only the text, so where another message reads the same it cannot say
    // which of them arrived: that one goes naming nothing, and is filed again, rather than
    // risk that the one that never arrived is taken for a copy.
    const bool reads_the_same = std::ranges::any_of(log, [&](const ChatMessage& other) {
      return other.peer == hex && other.direction == Direction::Outgoing && other.seq != m.seq &&
             other.digest == m.digest;
    });
    if (named) {
      // Named by the envelopes it went out in, so that where one of them opened, and those
      // sent just before the request was answered may well have, it is not shown twice.
      ResultValue control = ResultValue::object();
      control["op"] = detail::kOpResent;
      control["text"] = m.text;
      ResultValue of = ResultValue::array();
      for (const OutboxEntry& e : sent_texts)
        if (!reads_the_same && e.seq == m.seq && e.peer == peer && of.size() < kMaxNamedEnvelopes)
          of.push_back(hex_encode(e.ciphertext));
      control["of"] = std::move(of);
      // A text near the longest would not fit with its names, and goes as it is.
      if (std::string named_copy = detail::control_plaintext(control);
          named_copy.size() <= kMaxTextBytes)
        plaintext = std::move(named_copy);
    }
    auto sealed = seal_for(peer, detail::as_bytes(plaintext));
    if (!sealed) {
      unsendable = true;
      break;
    }
    note_sent_text(peer, *sealed, m.seq);
    stage(peer, std::move(*sealed));
    ++sent;
  }
  covered_ = false;
  // Unasked, the peer said nothing, so neither side says anything: the copies only make
  // sure of what may not have opened.
  if (!asked) return sent > 0;
  const bool all = sent > 0 && !unsendable;
  // The other side says so too; a build that does not know the answer drops it.
  if (!all) (void)stage_op(peer, detail::kOpUnsent);
  const ChatMessage notice =
      push_notice(peer, std::string(all ? kSentAgainNotice : kNotDeliveredNotice));
  unreported.push_back(notice.seq);
  dirty_peers.insert(hex);
  return true;
}

bool AppController::send_again() {
  if (again_due.empty() && card_replaced_.empty()) return false;
  for (const Id& peer : again_due)
    (void)resend_unacknowledged(peer, again_named.contains(peer), /*asked=*/true);
  for (const Id& peer : std::exchange(card_replaced_, {}))
    if (!again_due.contains(peer))
      (void)resend_unacknowledged(peer, /*named=*/true, /*asked=*/false);
  again_due.clear();
  again_named.clear();
  covered_ = false;
  (void)submit_staged();
  return true;
}

bool AppController::resend_if_card_replaced(const Id& peer, bool& directory_missed) {
  const auto offline = started_offline.find(peer);
  if (offline == started_offline.end() || directory_missed) return false;
  const std::string hex = hex_encode(peer);
  // Only what may still be lost is worth asking the directory about.
  const bool owed =
      std::ranges::any_of(offline_copies, [&](const OutboxEntry& e) { return e.peer == peer; }) ||
      std::ranges::any_of(log, [&](const ChatMessage& m) {
        return m.peer == hex && m.direction == Direction::Outgoing && !m.delivered;
      });
  if (!owed) return false;
  auto card = client.fetch_contact(*transport, peer);
  if (!card) {
    directory_missed = true;
    return false;
  }
  const bool same = platform::crypto::sha256(card->to_json()) == offline->second;
  covered_ = false;
  if (same) {
    started_offline.erase(offline);
    return false;
  }
  // The card the session was built from was replaced, and its keys go a week later: what
  // went out on it is sent again over a fresh session from the directory's card, named, so
  // that a copy of what did open there is dropped.
  contacts.insert_or_assign(peer, std::move(*card));
  const bool staged = resend_unacknowledged(peer, /*named=*/true, /*asked=*/false);
  card_replaced_.erase(peer);
  return staged;
}

}  // namespace orvalin::app
