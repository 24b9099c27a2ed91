// Content kept apart from the snapshot: attachments and chunks sealed each under a key of
// its own into the account's content room, named by the state's records, read back for
// answers and backups, and swept once no saved state names them.

#include <set>
#include <utility>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/hash.hpp"
#include "orvalin/platform/crypto/random.hpp"

namespace orvalin::app {
namespace {

constexpr std::string_view kUnavailable = " (file unavailable)";

// Every file the state names.
std::set<std::string, std::less<>> named_files(const PersistedState& state) {
  std::set<std::string, std::less<>> out;
  for (const ChatMessage& m : state.log)
    if (m.att && !m.att->file.empty()) out.insert(m.att->file.name);
  for (const auto& [key, partial] : state.partial_attachments)
    for (const auto& [index, file] : partial.chunk_files)
      out.insert(file.name);
  return out;
}

}  // namespace

std::optional<ContentRef> AppController::keep_content(std::span<const std::uint8_t> bytes) const {
  if (!content_) return std::nullopt;
  ContentRef file;
  file.name = hex_encode_vec(platform::crypto::random_array<16>());
  platform::crypto::random_bytes(file.key);
  std::vector<std::uint8_t> sealed = client::seal_blob(file.key, bytes);
  file.size = sealed.size();
  file.digest = platform::crypto::sha256(sealed);
  // A room that refuses leaves the data inline, where it is saved as before.
  if (!content_->put(file.name, sealed)) return std::nullopt;
  return file;
}

std::optional<platform::crypto::SecretBytes> AppController::read_content(
    const ContentRef& file) const {
  if (!content_) return std::nullopt;
  auto read = content_->get(file.name);
  if (!read || !*read) return std::nullopt;
  const std::vector<std::uint8_t>& sealed = **read;
  if (sealed.size() != file.size || platform::crypto::sha256(sealed) != file.digest)
    return std::nullopt;
  auto opened = client::open_blob(file.key, sealed);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

void AppController::keep_apart(Attachment& attachment) const {
  if (!content_ || attachment.data_b64.empty() || !attachment.file.empty()) return;
  auto bytes = platform::crypto::from_base64(attachment.data_b64);
  if (!bytes) return;
  auto file = keep_content(*bytes);
  platform::crypto::wipe(*bytes);
  if (!file) return;
  attachment.file = std::move(*file);
  attachment.data_b64.clear();
  attachment.data_b64.shrink_to_fit();
}

void AppController::set_content_store(std::shared_ptr<ContentStore> store) {
  content_ = std::move(store);
  if (!content_) return;
  for (ChatMessage& m : log)
    if (m.att) keep_apart(*m.att);
  for (auto& [key, partial] : partial_attachments) {
    for (auto it = partial.chunks.begin(); it != partial.chunks.end();) {
      auto bytes = platform::crypto::from_base64(it->second);
      auto file = bytes ? keep_content(*bytes) : std::nullopt;
      if (!file) {
        ++it;
        continue;
      }
      partial.chunk_files.insert_or_assign(it->first, std::move(*file));
      it = partial.chunks.erase(it);
    }
  }
}

void AppController::sweep_content() const {
  if (!content_) return;
  const auto named = named_files(*this);
  for (const std::string& name : content_->list())
    if (!named.contains(name)) content_->remove(name);
}

ChatMessage AppController::shown(const ChatMessage& message) const {
  ChatMessage out = message;
  if (!out.att || out.att->file.empty()) return out;
  if (auto bytes = read_content(out.att->file)) {
    out.att->data_b64 = platform::crypto::to_base64(*bytes);
    out.att->file = {};
    return out;
  }
  out.att.reset();
  out.text += kUnavailable;
  return out;
}

ResultValue AppController::message_result(const ChatMessage& message) const {
  if (!message.att || message.att->file.empty()) return to_result_value(message);
  return to_result_value(shown(message));
}

PersistedState AppController::inline_state() const {
  PersistedState out = *this;
  for (ChatMessage& m : out.log) {
    if (!m.att || m.att->file.empty()) continue;
    // A file that cannot be read is left out rather than written as an empty one.
    if (auto bytes = read_content(m.att->file)) {
      m.att->data_b64 = platform::crypto::to_base64(*bytes);
      m.att->file = {};
    } else {
      m.att.reset();
    }
  }
  for (auto it = out.partial_attachments.begin(); it != out.partial_attachments.end();) {
    PartialAttachment& partial = it->second;
    bool whole = true;
    for (const auto& [index, file] : partial.chunk_files) {
      auto bytes = read_content(file);
      if (!bytes) {
        whole = false;
        break;
      }
      partial.chunks.insert_or_assign(index, platform::crypto::to_base64(*bytes));
    }
    partial.chunk_files.clear();
    // A file missing a chunk it had can never complete.
    if (!whole) {
      it = out.partial_attachments.erase(it);
      continue;
    }
    ++it;
  }
  return out;
}

}  // namespace orvalin::app
