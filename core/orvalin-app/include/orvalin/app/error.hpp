#pragma once

// The controller's error. Its display texts are part of the command interface: the web UI
// shows them and the desktop shell passes them on unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orvalin/client/client_error.hpp"
#include "orvalin/error_list.hpp"

namespace orvalin::app {

// Each variant with its code and fixed text; the texts of Client, Transport, Group,
// Persist and BackupIncomplete are the prefixes of the text they carry.
#define ORVALIN_APP_ERRORS(X)                                                            \
  X(Client, 0, "client error: ")                                                         \
  X(Transport, 1, "transport failed: ")                                                  \
  X(NoSession, 2, "no session or contact card for that peer")                            \
  X(BadAccountId, 3, "account id must be 32-byte lowercase hex")                         \
  X(SnapshotRestore, 4, "encrypted snapshot could not be restored")                      \
  X(Blocked, 5, "that contact is blocked")                                               \
  X(BadAttachmentData, 6, "attachment data is not valid base64")                         \
  X(AttachmentSize, 7, "attachment is empty or larger than the 4 MiB limit")             \
  X(BackupOpen, 8, "backup could not be opened (wrong passphrase or damaged file)")      \
  X(WeakPassphrase, 9, "backup passphrase must be at least 9 characters")                \
  X(Group, 10, "group error: ")                                                          \
  /* The host could not make the state durable, so nothing it produced was let out. */   \
  X(Persist, 11, "state could not be saved: ")                                           \
  X(OwnAccount, 12, "that is your own account, not a contact")                           \
  X(BackupTooCostly, 13,                                                                 \
    "backup asks for more key-derivation memory or work than this program allows")       \
  X(TextTooLong, 14, "message text is longer than the 780000-byte limit of one message") \
  X(Replaced, 15,                                                                        \
    "This account now runs on another device: this copy no longer receives or sends "    \
    "its messages. Use Orvalin on that device, or restore a backup here to move the "    \
    "account back.")                                                                     \
  /* The text says what cannot be read now, which the backup would leave out. */         \
  X(BackupIncomplete, 16, "backup not made: part of the account cannot be read now: ")   \
  X(BackupNewer, 17,                                                                     \
    "backup was made by a newer version of Orvalin; update Orvalin to restore it")       \
  X(NoSuchFile, 18, "no such file in this account")                                      \
  X(FileUnavailable, 19, "file unavailable")

struct AppError {
  enum Kind : std::uint8_t { ORVALIN_APP_ERRORS(ORVALIN_LIST_CODED_NAME) };

  Kind kind = SnapshotRestore;
  // Meaningful for Client only.
  client::ClientError client = client::ClientError::MalformedFrame;
  // Meaningful for Transport, Group, Persist and BackupIncomplete only.
  std::string text;

  AppError() = default;
  AppError(Kind k) : kind(k) {}  // NOLINT: a plain variant converts
  static AppError from_client(client::ClientError error) {
    AppError out(Client);
    out.client = error;
    return out;
  }
  static AppError transport(std::string text) {
    AppError out(Transport);
    out.text = std::move(text);
    return out;
  }
  static AppError group(std::string text) {
    AppError out(Group);
    out.text = std::move(text);
    return out;
  }
  static AppError persist(std::string text) {
    AppError out(Persist);
    out.text = std::move(text);
    return out;
  }
  static AppError backup_incomplete(std::string text) {
    AppError out(BackupIncomplete);
    out.text = std::move(text);
    return out;
  }

  bool operator==(const AppError& other) const {
    if (kind != other.kind) return false;
    if (kind == Client) return client == other.client;
    if (kind == Transport || kind == Group || kind == Persist || kind == BackupIncomplete)
      return text == other.text;
    return true;
  }
};

constexpr std::uint8_t error_code(const AppError& error) noexcept {
  return static_cast<std::uint8_t>(error.kind);
}

// The fixed text of a variant; for the carrying variants only the prefix.
constexpr std::string_view error_text(AppError::Kind kind) noexcept {
  using enum AppError::Kind;
  switch (kind) { ORVALIN_APP_ERRORS(ORVALIN_LIST_CODED_TEXT_CASE) }
  return "application error";
}

inline std::string display_text(const AppError& error) {
  std::string out(error_text(error.kind));
  switch (error.kind) {
    case AppError::Client:
      out += client::display_text(error.client);
      break;
    case AppError::Transport:
    case AppError::Group:
    case AppError::Persist:
    case AppError::BackupIncomplete:
      out += error.text;
      break;
    default:
      break;
  }
  return out;
}

}  // namespace orvalin::app
