// Groups: the engine, creating, sending, leaving, and control messages to members.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

constexpr std::size_t kMaxNameChars = 48;
// The most UTF-8 bytes of text one group message carries: its ciphertext travels as base64
// inside a control message, which one envelope must hold.
constexpr std::size_t kMaxGroupTextBytes = 580000;

bool is_control_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string sanitize_group_name(std::string_view name) {
  // Names come from other accounts too; invalid UTF-8 would split a code point.
  const std::u32string points = detail::decode_utf8(detail::utf8_lossy(detail::as_bytes(name)));
  std::u32string joined;
  bool space = false;
  for (const char32_t c : points) {
    if (detail::is_white_space(c)) {
      space = !joined.empty();
    } else if (!is_control_char(c)) {
      if (space) joined.push_back(U' ');
      space = false;
      joined.push_back(c);
    }
  }
  if (joined.size() > kMaxNameChars) joined.resize(kMaxNameChars);
  return joined.empty() ? std::string("Group") : detail::encode_utf8(joined);
}

Result<mls::MlsEngine*, AppError> AppController::mls_engine() {
  if (!mls) {
    auto engine = mls::MlsEngine::create(client.account_id());
    if (!engine) {
      return Err{AppError::group("group engine init failed: " +
                                 std::string(mls::error_text(engine.error())))};
    }
    mls.emplace(std::move(*engine));
  }
  return &*mls;
}

Result<ResultValue, AppError> AppController::create_group(const Command::CreateGroup& command) {
  std::string name = sanitize_group_name(command.name);
  if (command.members.empty()) return Err{AppError::group("invite at least one contact")};
  if (command.members.size() > kMaxGroupMembers - 1) {
    return Err{AppError::group("groups are capped at " + std::to_string(kMaxGroupMembers) +
                               " members for now")};
  }
  const Id& own = client.account_id();
  std::vector<Id> invitees;
  for (const std::string& entry : command.members) {
    auto id = parse_id(entry);
    if (!id) return Err{id.error()};
    if (*id == own) continue;
    if (!client.has_session(*id) && !contacts.contains(*id))
      return Err{AppError::group(entry.substr(0, 10) + " is not a contact yet — add them first")};
    if (std::find(invitees.begin(), invitees.end(), *id) == invitees.end()) invitees.push_back(*id);
  }
  if (invitees.empty()) return Err{AppError::group("invite at least one contact")};

  // The OS source cannot fail short of aborting, so "no entropy" never arises here.
  Id group_id{};
  platform::crypto::random_bytes(group_id);
  auto engine = mls_engine();
  if (!engine) return Err{engine.error()};
  if (auto created = (*engine)->create_group(group_id); !created)
    return Err{AppError::group("create failed: " + std::string(mls::error_text(created.error())))};

  groups[group_id] = GroupMeta{name, own, {own}, invitees, false};
  const std::string gid = hex_encode(group_id);
  ResultValue invitation = ResultValue::object();
  invitation["gid"] = gid;
  invitation["name"] = name;
  invitation["op"] = detail::kOpKeyPackageRequest;
  for (const Id& invitee : invitees)
    (void)send_group_control(invitee, invitation);
  push_notice(group_id, "👥 Group “" + name + "” created — invitations sent.");
  // An invitee the relay refuses is simply not invited; the group stands.
  (void)submit_staged();
  ResultValue out = ResultValue::object();
  out["group"] = gid;
  return out;
}

Result<void, AppError> AppController::group_send(const Command::GroupSend& command) {
  auto id = parse_id(command.group);
  if (!id) return Err{id.error()};
  const auto group = groups.find(*id);
  if (group == groups.end()) return Err{AppError::group("no such group")};
  if (group->second.ended) return Err{AppError::group("this group was closed")};
  // Refused before sealing: a text that no member's envelope could carry would advance the
  // group's ratchet and then wait as pending for ever.
  if (command.text.size() > kMaxGroupTextBytes)
    return Err{
        AppError::group("message text is longer than the 580000-byte limit of a group "
                        "message")};
  auto engine = mls_engine();
  if (!engine) return Err{engine.error()};
  auto sealed = (*engine)->send(*id, detail::as_bytes(command.text));
  if (!sealed) {
    return Err{AppError::group("encrypt failed: " + std::string(mls::error_text(sealed.error())))};
  }

  ResultValue object = ResultValue::object();
  object["gid"] = command.group;
  object["mls"] = platform::crypto::to_base64(*sealed);
  object["op"] = detail::kOpGroupMessage;
  bool reached_all = true;
  // A copy: fetching a member's card below must not disturb the walk.
  const std::vector<Id> members = group->second.members;
  for (const Id& member : members) {
    if (member == client.account_id()) continue;
    if (!send_group_control(member, object)) reached_all = false;
  }
  const ChatMessage message =
      push_message(Direction::Outgoing, *id, command.text, std::nullopt, std::nullopt);
  // Pending while any member's copy has not left; the last one accepted clears it.
  const auto carried = [&](const OutboxEntry& e) { return e.seq == message.seq; };
  log.back().pending =
      std::ranges::any_of(outbox, carried) || std::ranges::any_of(awaiting_card, carried);
  // One save for the whole fan-out, then every member's copy leaves.
  if (!submit_staged()) reached_all = false;
  if (!reached_all) {
    const auto logged = log.find_seq(message.seq);
    if (logged != log.end()) log.edit(logged).pending = true;
    covered_ = false;
  }
  return {};
}

Result<void, AppError> AppController::leave_group(std::string_view group) {
  // Every member is told.
  read_all_parts();
  auto id = parse_id(group);
  if (!id) return Err{id.error()};
  const auto entry = groups.find(*id);
  if (entry == groups.end()) return Err{AppError::group("no such group")};
  const GroupMeta meta = entry->second;
  ResultValue object = ResultValue::object();
  object["gid"] = std::string(group);
  if (meta.creator == client.account_id()) {
    // Invitees that never joined hold nothing to close.
    object["op"] = detail::kOpEnd;
    for (const Id& member : meta.members)
      (void)send_group_control(member, object);
  } else {
    object["op"] = detail::kOpLeave;
    (void)send_group_control(meta.creator, object);
  }
  if (mls) (void)mls->leave_local(*id);
  groups.erase(*id);
  erase_conversation(hex_encode(*id));
  (void)submit_staged();
  return {};
}

// Staged only: the caller's submit_staged (or the poll's end of batch) lets it out.
bool AppController::send_group_control(const Id& member, const ResultValue& object) {
  if (member == client.account_id()) return true;
  const std::string plaintext = detail::control_plaintext(object);
  const auto bytes = detail::as_bytes(plaintext);
  // Behind what already waits for the member's card: the group's traffic keeps its order.
  if (std::ranges::any_of(awaiting_card, [&](const OutboxEntry& e) { return e.peer == member; }))
    return wait_to_seal(member, bytes, seq);
  const bool fetch = !client.has_session(member) && !contacts.contains(member);
  if (fetch) {
    auto card = client.fetch_contact(*transport, member);
    if (!card) return wait_to_seal(member, bytes, seq);
    contacts.insert_or_assign(member, std::move(*card));
    // Held to carry the group's traffic, not added by the user.
    group_cards.insert(member);
  }
  auto sealed = seal_for(member, bytes, /*card_fetched=*/fetch);
  // Nothing goes to a member the user blocked. Anything else that cannot be sealed now (a
  // fresh start while the directory is out of reach) waits like a card not fetched yet,
  // so that the message stays pending until this member's copy has left too.
  if (!sealed) return sealed.error().kind != AppError::Blocked && wait_to_seal(member, bytes, seq);
  stage(member, std::move(*sealed));
  keep_offline_copy(member, bytes, seq);
  return true;
}

bool AppController::wait_to_seal(const Id& member, std::span<const std::uint8_t> plaintext,
                                 std::uint64_t message) {
  if (awaiting_card.size() >= kMaxAwaitingCard) return false;
  awaiting_card.push_back({member, {plaintext.begin(), plaintext.end()}, message});
  unsaved_ = true;
  covered_ = false;
  return true;
}

void AppController::keep_offline_copy(const Id& member, std::span<const std::uint8_t> plaintext,
                                      std::uint64_t message) {
  if (!started_offline.contains(member) && !started_unheard.contains(member)) return;
  offline_copies.push_back({member, {plaintext.begin(), plaintext.end()}, message});
  const auto of_member = [&](const OutboxEntry& e) { return e.peer == member; };
  if (static_cast<std::size_t>(std::ranges::count_if(offline_copies, of_member)) >
      kMaxOfflineCopies) {
    const auto oldest = std::ranges::find_if(offline_copies, of_member);
    platform::crypto::wipe(oldest->ciphertext);
    offline_copies.erase(oldest);
  }
  unsaved_ = true;
  covered_ = false;
}

void AppController::resend_offline_copies(const Id& member) {
  const auto of_member = [&](const OutboxEntry& e) { return e.peer == member; };
  // Every other member's copies stay as they are.
  if (std::ranges::none_of(offline_copies, of_member)) return;
  std::vector<OutboxEntry> kept;
  for (OutboxEntry& copy : offline_copies) {
    if (!of_member(copy)) {
      kept.push_back(std::move(copy));
      continue;
    }
    // Behind what waits for the member already, or when it cannot be sealed now, a copy
    // waits, in order, for a later poll to seal it; a blocked member gets nothing.
    const auto sealed_now = [&] {
      if (std::ranges::any_of(awaiting_card, of_member)) return false;
      auto sealed = seal_for(member, copy.ciphertext);
      if (sealed) stage(member, std::move(*sealed));
      return sealed.ok() || sealed.error().kind == AppError::Blocked;
    };
    if (!sealed_now()) {
      (void)wait_to_seal(member, copy.ciphertext, copy.seq);
    } else if (!blocked.contains(member) &&
               (started_offline.contains(member) || started_unheard.contains(member))) {
      // Sent again on a fresh session the member has not been heard from on, the copy may
      // be lost the same way (the member's card replaced again, and its keys gone a week
      // later), so it is kept for the next request.
      kept.push_back(std::move(copy));
      continue;
    }
    // Each entry holds a group plaintext.
    platform::crypto::wipe(copy.ciphertext);
  }
  offline_copies = std::move(kept);
  unsaved_ = true;
  covered_ = false;
}

bool AppController::seal_awaiting_card() {
  if (awaiting_card.empty()) return false;
  // One directory request per member a poll, and none once the directory is out of reach.
  std::set<Id> waiting;
  std::set<Id> fetched;
  bool unreachable = false;
  bool sealed_any = false;
  std::vector<OutboxEntry> still;
  for (OutboxEntry& entry : awaiting_card) {
    const Id member = entry.peer;
    if (unreachable || waiting.contains(member)) {
      still.push_back(std::move(entry));
      continue;
    }
    if (!client.has_session(member) && !contacts.contains(member)) {
      auto card = client.fetch_contact(*transport, member);
      if (!card) {
        unreachable = card.error().kind == client::ClientError::DirectoryTransport;
        waiting.insert(member);
        still.push_back(std::move(entry));
        continue;
      }
      contacts.insert_or_assign(member, std::move(*card));
      group_cards.insert(member);
      fetched.insert(member);
    }
    auto sealed = seal_for(member, entry.ciphertext, fetched.contains(member));
    if (!sealed) {
      // Nothing goes to a member the user blocked; anything else is tried again.
      if (sealed.error().kind != AppError::Blocked) {
        waiting.insert(member);
        still.push_back(std::move(entry));
      } else {
        platform::crypto::wipe(entry.ciphertext);
      }
      continue;
    }
    outbox.push_back({member, std::move(*sealed), entry.seq});
    keep_offline_copy(member, entry.ciphertext, entry.seq);
    // Each entry holds a group plaintext.
    platform::crypto::wipe(entry.ciphertext);
    sealed_any = true;
  }
  if (still.size() != awaiting_card.size()) {
    unsaved_ = true;
    covered_ = false;
  }
  awaiting_card = std::move(still);
  return sealed_any;
}

}  // namespace orvalin::app
