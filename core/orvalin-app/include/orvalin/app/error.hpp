#pragma once

// The controller's error. Its display texts are part of the command interface: the web UI
// shows them and the desktop shell passes them on unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orvalin/client/client_error.hpp"

namespace orvalin::app {

struct AppError {
  enum Kind : std::uint8_t {
    Client = 0,             // "client error: " followed by the ClientError's text
    Transport = 1,          // "transport failed: " followed by the carried text
    NoSession = 2,          // "no session or contact card for that peer"
    BadAccountId = 3,       // "account id must be 32-byte lowercase hex"
    SnapshotRestore = 4,    // "encrypted snapshot could not be restored"
    Blocked = 5,            // "that contact is blocked"
    BadAttachmentData = 6,  // "attachment data is not valid base64"
    AttachmentSize = 7,     // "attachment is empty or larger than the 4 MiB limit"
    BackupOpen = 8,         // "backup could not be opened (wrong passphrase or damaged file)"
    WeakPassphrase = 9,     // "backup passphrase must be at least 9 characters"
    Group = 10,             // "group error: " followed by the carried text
    // The host could not make the state durable, so nothing it produced was let out.
    Persist = 11,  // "state could not be saved: " followed by the host's text
  };

  Kind kind = SnapshotRestore;
  // Meaningful for Client only.
  client::ClientError client = client::ClientError::MalformedFrame;
  // Meaningful for Transport, Group and Persist only.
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

  bool operator==(const AppError& other) const {
    if (kind != other.kind) return false;
    if (kind == Client) return client == other.client;
    if (kind == Transport || kind == Group || kind == Persist) return text == other.text;
    return true;
  }
};

inline constexpr std::string_view kClientErrorPrefix = "client error: ";
inline constexpr std::string_view kTransportErrorPrefix = "transport failed: ";
inline constexpr std::string_view kGroupErrorPrefix = "group error: ";
inline constexpr std::string_view kPersistErrorPrefix = "state could not be saved: ";

constexpr std::uint8_t error_code(const AppError& error) noexcept {
  return static_cast<std::uint8_t>(error.kind);
}

// The fixed text of a variant; for the carrying variants only the prefix.
constexpr std::string_view error_text(AppError::Kind kind) noexcept {
  switch (kind) {
    case AppError::Client:
      return kClientErrorPrefix;
    case AppError::Transport:
      return kTransportErrorPrefix;
    case AppError::NoSession:
      return "no session or contact card for that peer";
    case AppError::BadAccountId:
      return "account id must be 32-byte lowercase hex";
    case AppError::SnapshotRestore:
      return "encrypted snapshot could not be restored";
    case AppError::Blocked:
      return "that contact is blocked";
    case AppError::BadAttachmentData:
      return "attachment data is not valid base64";
    case AppError::AttachmentSize:
      return "attachment is empty or larger than the 4 MiB limit";
    case AppError::BackupOpen:
      return "backup could not be opened (wrong passphrase or damaged file)";
    case AppError::WeakPassphrase:
      return "backup passphrase must be at least 9 characters";
    case AppError::Group:
      return kGroupErrorPrefix;
    case AppError::Persist:
      return kPersistErrorPrefix;
  }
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
      out += error.text;
      break;
    default:
      break;
  }
  return out;
}

}  // namespace orvalin::app
