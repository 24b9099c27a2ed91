#pragma once

// The JSON command interface: one request object tagged by "cmd", one answer object.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvalin/app/error.hpp"
#include "orvalin/app/records.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::app {

// Each command type carries its "cmd" name.
struct Command {
  struct AccountId {
    static constexpr std::string_view kName = "account_id";
  };
  struct PublishSelf {
    static constexpr std::string_view kName = "publish_self";
  };
  struct AddContact {
    static constexpr std::string_view kName = "add_contact";
    std::string account_id;
  };
  struct CanSend {
    static constexpr std::string_view kName = "can_send";
    std::string peer;
  };
  struct Send {
    static constexpr std::string_view kName = "send";
    std::string peer;
    std::string text;
  };
  struct Poll {
    static constexpr std::string_view kName = "poll";
    // The messages it reports carry their attachments by reference, as pages do, instead
    // of their bytes (a window asks for a file only when it shows it).
    bool refs = false;
  };
  struct History {
    static constexpr std::string_view kName = "history";
    std::string peer;
  };
  struct Log {
    static constexpr std::string_view kName = "log";
  };
  struct Decisions {
    static constexpr std::string_view kName = "decisions";
    std::optional<std::string> peer;
  };
  struct SafetyNumber {
    static constexpr std::string_view kName = "safety_number";
    std::string peer;
  };
  struct DeleteConversation {
    static constexpr std::string_view kName = "delete_conversation";
    std::string peer;
  };
  struct ClearHistory {
    static constexpr std::string_view kName = "clear_history";
    std::string peer;
  };
  struct DeleteForEveryone {
    static constexpr std::string_view kName = "delete_for_everyone";
    std::string peer;
  };
  struct Mute {
    static constexpr std::string_view kName = "mute";
    std::string peer;
  };
  struct Unmute {
    static constexpr std::string_view kName = "unmute";
    std::string peer;
  };
  struct Block {
    static constexpr std::string_view kName = "block";
    std::string peer;
  };
  struct Unblock {
    static constexpr std::string_view kName = "unblock";
    std::string peer;
  };
  struct ConversationFlags {
    static constexpr std::string_view kName = "conversation_flags";
  };
  struct SetDisappearing {
    static constexpr std::string_view kName = "set_disappearing";
    std::string peer;
    std::uint64_t secs = 0;
  };
  struct PairingCode {
    static constexpr std::string_view kName = "pairing_code";
  };
  struct AddByPairing {
    static constexpr std::string_view kName = "add_by_pairing";
    std::string code;
  };
  struct ClaimUsername {
    static constexpr std::string_view kName = "claim_username";
    std::string username;
  };
  struct AddByUsername {
    static constexpr std::string_view kName = "add_by_username";
    std::string username;
  };
  struct SetVerified {
    static constexpr std::string_view kName = "set_verified";
    std::string peer;
  };
  struct UnsetVerified {
    static constexpr std::string_view kName = "unset_verified";
    std::string peer;
  };
  struct SendAttachment {
    static constexpr std::string_view kName = "send_attachment";
    std::string peer;
    std::string name;
    std::string mime;
    std::string data_b64;
  };
  struct BackupExport {
    static constexpr std::string_view kName = "backup_export";
    // Wiped when the command goes, however often it was moved.
    platform::crypto::SecretBytes passphrase;
    // What cannot be read now is left out and said, instead of refusing the backup.
    bool leave_out_unreadable = false;
  };
  struct CreateGroup {
    static constexpr std::string_view kName = "create_group";
    std::string name;
    std::vector<std::string> members;
  };
  struct GroupSend {
    static constexpr std::string_view kName = "group_send";
    std::string group;
    std::string text;
  };
  struct LeaveGroup {
    static constexpr std::string_view kName = "leave_group";
    std::string group;
  };
  struct MarkRead {
    static constexpr std::string_view kName = "mark_read";
    std::string peer;
  };
  struct SetReadReceipts {
    static constexpr std::string_view kName = "set_read_receipts";
    bool on = false;
  };
  struct SetPinned {
    static constexpr std::string_view kName = "set_pinned";
    std::string peer;
    bool on = false;
  };
  // Read-only: the ids of every contact card held, so that a contact with no message yet
  // is shown after a restart.
  struct Contacts {
    static constexpr std::string_view kName = "contacts";
  };
  // Read-only, for a window that shows a conversation by pages: the newest `limit`
  // messages of the conversation older than `before` (the newest of all without it), or,
  // with `from`, every message from that seq on (what the window already shows, read again
  // after a change). Attachments are answered by reference, never by their bytes. Where
  // the conversation may have messages in a stretch of the log that cannot be read now,
  // the answer's "unreadable" lists each stretch by its first and last seq.
  struct HistoryPage {
    static constexpr std::string_view kName = "history_page";
    std::string peer;
    std::optional<std::uint64_t> before;
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> limit;
  };
  // Read-only: the bytes of one attachment, by a reference a page answer handed out.
  struct File {
    static constexpr std::string_view kName = "file";
    std::string ref;
  };
  // Read-only: every conversation of the log with its newest message (attachments by
  // reference) and how many incoming messages lie above the seq the page last showed of it
  // (`seen`, by conversation; 0 where absent).
  struct Conversations {
    static constexpr std::string_view kName = "conversations";
    std::map<std::string, std::uint64_t> seen;
  };

  // The variants in the order of their command numbers 0 to 36.
  using Variant =
      std::variant<AccountId, PublishSelf, AddContact, CanSend, Send, Poll, History, Log, Decisions,
                   SafetyNumber, DeleteConversation, ClearHistory, DeleteForEveryone, Mute, Unmute,
                   Block, Unblock, ConversationFlags, SetDisappearing, PairingCode, AddByPairing,
                   ClaimUsername, AddByUsername, SetVerified, UnsetVerified, SendAttachment,
                   BackupExport, CreateGroup, GroupSend, LeaveGroup, MarkRead, SetReadReceipts,
                   SetPinned, Contacts, HistoryPage, File, Conversations>;

  Variant value;

  // The "cmd" name of this command.
  std::string_view name() const noexcept;
};

inline constexpr std::size_t kCommandCount = std::variant_size_v<Command::Variant>;
static_assert(kCommandCount == 37);

namespace detail {
template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> command_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Command::Variant>::kName...};
}
}  // namespace detail

// The "cmd" names in variant order.
inline constexpr auto kCommandNames =
    detail::command_names(std::make_index_sequence<kCommandCount>{});

inline constexpr std::string_view kMalformedCommandText = "malformed or unknown command";

// The strict request reader: exactly one JSON object with a known "cmd" and the
// command's arguments of the right types, each once. Nothing for any other text.
std::optional<Command> parse_command(std::string_view text);

struct CommandResponse {
  bool ok = false;
  std::optional<ResultValue> result;
  std::optional<std::string> error;
  // The result already written as compact JSON, in place of `result`: for answers that grow
  // with the history, which would otherwise be built whole as a tree before being written.
  std::optional<std::string> result_text;

  static CommandResponse success(ResultValue result) {
    return {true, std::move(result), std::nullopt, std::nullopt};
  }
  static CommandResponse success_text(std::string result_json) {
    return {true, std::nullopt, std::nullopt, std::move(result_json)};
  }
  // ok false with the error's display text. (A static member cannot share the name of the
  // field "error".)
  static CommandResponse from_error(const AppError& error) {
    return {false, std::nullopt, display_text(error), std::nullopt};
  }
  // ok false with a fixed text of its own, for the failures that are no AppError.
  static CommandResponse failure(std::string text) {
    return {false, std::nullopt, std::move(text), std::nullopt};
  }

  // {"ok":...} then "result" when present, then "error" when present; compact.
  std::string to_json() const&;
  // The same, around the result's own text where there is one, which is not copied again.
  std::string to_json() &&;
};

// Success becomes ok true with a null result.
CommandResponse unit_result(const Result<void, AppError>& outcome);

}  // namespace orvalin::app
