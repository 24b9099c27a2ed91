#include "orvalin/app/controller.hpp"

#include <utility>
#include <variant>

#include "orvalin/app/helpers.hpp"
#include "outbox.hpp"
#include "strangers.hpp"

namespace orvalin::app {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
CommandResponse data_result(Result<T, AppError> outcome) {
  if (!outcome) return CommandResponse::from_error(outcome.error());
  return CommandResponse::success(std::move(*outcome));
}

}  // namespace

AppController::AppController(client::OrvalinClient client_in,
                             std::unique_ptr<client::transport::Transport> transport_in)
    : client(std::move(client_in)), transport(std::move(transport_in)) {}

AppController AppController::create(std::unique_ptr<client::transport::Transport> transport) {
  return AppController(client::OrvalinClient::create(), std::move(transport));
}

std::string AppController::handle_command(std::string_view request) {
  saved_by_send_ = false;
  auto command = parse_command(request);
  if (!command) return CommandResponse::failure(std::string(kMalformedCommandText)).to_json();
  return run_command(std::move(*command)).to_json();
}

CommandResponse AppController::run_command(Command command) {
  // Only the sends are known to change nothing after their durability save but what the
  // relay accepted; any other command is saved by the host as it always was.
  const bool sends = std::holds_alternative<Command::Send>(command.value) ||
                     std::holds_alternative<Command::SendAttachment>(command.value) ||
                     std::holds_alternative<Command::GroupSend>(command.value);
  covered_ = false;
  if (client.replaced()) retire();
  CommandResponse response = dispatch(std::move(command));
  saved_by_send_ = sends && covered_;
  return response;
}

void AppController::need_parts_for(const Command& command) {
  if (!unread_shelves_key_) return;
  // Whose sessions and cards the command may reach: nobody's, one peer's, or anyone's.
  struct Reach {
    bool anyone = true;
    std::optional<std::string_view> peer;
  };
  const Reach nobody{false, std::nullopt};
  const auto one = [](std::string_view peer) { return Reach{false, peer}; };
  const Reach reach = std::visit(Overloaded{
                                     [&](const Command::AccountId&) { return nobody; },
                                     [&](const Command::Log&) { return nobody; },
                                     [&](const Command::History&) { return nobody; },
                                     [&](const Command::HistoryPage&) { return nobody; },
                                     [&](const Command::File&) { return nobody; },
                                     [&](const Command::Conversations&) { return nobody; },
                                     [&](const Command::ConversationFlags&) { return nobody; },
                                     [&](const Command::Decisions&) { return nobody; },
                                     [&](const Command::Mute&) { return nobody; },
                                     [&](const Command::Unmute&) { return nobody; },
                                     [&](const Command::Block&) { return nobody; },
                                     [&](const Command::Unblock&) { return nobody; },
                                     [&](const Command::SetPinned&) { return nobody; },
                                     [&](const Command::SetVerified&) { return nobody; },
                                     [&](const Command::UnsetVerified&) { return nobody; },
                                     [&](const Command::SetReadReceipts&) { return nobody; },
                                     [&](const Command::CanSend& c) { return one(c.peer); },
                                     [&](const Command::SafetyNumber& c) { return one(c.peer); },
                                     [&](const Command::Send& c) { return one(c.peer); },
                                     [&](const Command::SendAttachment& c) { return one(c.peer); },
                                     [&](const auto&) { return Reach{}; },
                                 },
                                 command.value);
  if (reach.anyone) return read_all_parts();
  if (!reach.peer) return;
  const auto id = parse_id(*reach.peer);
  // A group reaches its members.
  if (!id || groups.contains(*id)) return read_all_parts();
  need_parts(*id);
}

CommandResponse AppController::dispatch(Command command) {
  need_parts_for(command);
  // Only the account's own id is answered without the log.
  if (!std::holds_alternative<Command::AccountId>(command.value)) read_for_start();
  return std::visit(
      Overloaded{
          [&](const Command::AccountId&) { return account_id_command(); },
          [&](const Command::Log&) {
            unconfirmed_.clear();
            // The whole log is asked for, so all of it is read.
            make_all_available();
            return log_command();
          },
          [&](const Command::PublishSelf&) {
            copy_asked_ = false;
            return unit_result(publish_self());
          },
          [&](const Command::AddContact& c) { return unit_result(add_contact(c)); },
          [&](const Command::CanSend& c) {
            ResultValue out = ResultValue::object();
            out["can_send"] = can_send(c.peer);
            return CommandResponse::success(std::move(out));
          },
          [&](const Command::Send& c) { return unit_result(send_command(c)); },
          [&](const Command::Poll& c) {
            refs_in_answers_ = c.refs;
            auto answer = data_result(poll_command());
            refs_in_answers_ = false;
            return answer;
          },
          [&](const Command::SafetyNumber& c) { return data_result(safety_number(c)); },
          [&](const Command::PairingCode&) { return data_result(pairing_code()); },
          [&](const Command::AddByPairing& c) { return data_result(add_by_pairing(c)); },
          [&](const Command::ClaimUsername& c) { return data_result(claim_username(c)); },
          [&](const Command::AddByUsername& c) { return data_result(add_by_username(c)); },
          [&](const Command::SetVerified& c) {
            auto id = parse_id(c.peer);
            if (!id) return CommandResponse::from_error(id.error());
            verified.insert(*id);
            return unit_result({});
          },
          [&](const Command::UnsetVerified& c) {
            auto id = parse_id(c.peer);
            if (!id) return CommandResponse::from_error(id.error());
            verified.erase(*id);
            return unit_result({});
          },
          [&](const Command::History& c) {
            unconfirmed_.erase(c.peer);
            // Answered whole, so the conversation is read whole.
            make_available(c.peer);
            return CommandResponse::success_text(history(c));
          },
          [&](const Command::ConversationFlags&) {
            return CommandResponse::success(conversation_flags());
          },
          [&](const Command::Mute& c) { return unit_result(set_flag(muted, c.peer, true)); },
          [&](const Command::Unmute& c) { return unit_result(set_flag(muted, c.peer, false)); },
          [&](const Command::Block& c) {
            auto set = set_flag(blocked, c.peer, true);
            // Nothing more goes to a blocked peer, receipts owed included.
            if (set) detail::drop_stale_owed(*this, now_unix_s());
            return unit_result(set);
          },
          [&](const Command::Unblock& c) { return unit_result(set_flag(blocked, c.peer, false)); },
          [&](const Command::SetPinned& c) { return unit_result(set_flag(pinned, c.peer, c.on)); },
          [&](const Command::DeleteConversation& c) { return delete_conversation(c); },
          [&](const Command::ClearHistory& c) { return unit_result(clear_history(c)); },
          [&](const Command::MarkRead& c) { return unit_result(mark_read(c)); },
          [&](const Command::SetReadReceipts& c) {
            send_read_receipts = c.on;
            return CommandResponse::success(ResultValue::object());
          },
          [&](const Command::SetDisappearing& c) { return unit_result(set_disappearing(c)); },
          [&](const Command::DeleteForEveryone& c) {
            return unit_result(delete_for_everyone(c.peer));
          },
          [&](const Command::SendAttachment& c) { return data_result(send_attachment(c)); },
          [&](const Command::CreateGroup& c) { return data_result(create_group(c)); },
          [&](const Command::GroupSend& c) { return unit_result(group_send(c)); },
          [&](const Command::LeaveGroup& c) { return unit_result(leave_group(c.group)); },
          [&](const Command::Decisions& c) { return decisions(c); },
          [&](const Command::BackupExport& c) { return data_result(backup_export(c)); },
          [&](const Command::Contacts&) { return CommandResponse::success(contact_ids()); },
          [&](const Command::HistoryPage& c) {
            unconfirmed_.erase(c.peer);
            return CommandResponse::success_text(history_page(c));
          },
          [&](const Command::File& c) {
            auto text = file_command(c);
            if (!text) return CommandResponse::from_error(text.error());
            return CommandResponse::success_text(std::move(*text));
          },
          [&](const Command::Conversations& c) {
            unconfirmed_.clear();
            return CommandResponse::success_text(conversations(c));
          },
      },
      command.value);
}

ChatMessage AppController::push_message(Direction direction, const Id& conversation,
                                        std::string text, std::optional<Attachment> attachment,
                                        std::optional<std::string> from) {
  ChatMessage message;
  message.direction = direction;
  message.peer = hex_encode(conversation);
  message.text = std::move(text);
  message.seq = seq++;
  message.ts = now_unix_s();
  message.timer = filing_timer(direction, conversation);
  message.att = std::move(attachment);
  // Written once into the room, before any save that names it.
  if (message.att) room_.keep_apart(*message.att);
  message.from = std::move(from);
  log.push_back(message);
  if (direction == Direction::Outgoing && !groups.contains(conversation))
    detail::note_written_to(*this, conversation, message.seq);
  return message;
}

ChatMessage AppController::push_notice(const Id& conversation, std::string text, Notice kind) {
  ChatMessage notice =
      push_message(Direction::Incoming, conversation, std::move(text), std::nullopt, std::nullopt);
  notice.notice = kind;
  log.back().notice = kind;
  return notice;
}

std::vector<std::string> AppController::take_dirty_peers() {
  std::vector<std::string> out(std::make_move_iterator(dirty_peers.begin()),
                               std::make_move_iterator(dirty_peers.end()));
  dirty_peers.clear();
  return out;
}

CommandResponse AppController::account_id_command() const {
  ResultValue out = ResultValue::object();
  out["account_id"] = hex_encode(client.account_id());
  return CommandResponse::success(std::move(out));
}

CommandResponse AppController::log_command() const {
  room_.begin_answer();
  ResultValue messages = ResultValue::array();
  for (const ChatMessage& m : log)
    messages.push_back(message_result(m));
  ResultValue out = ResultValue::object();
  out["messages"] = std::move(messages);
  return CommandResponse::success(std::move(out));
}

}  // namespace orvalin::app
