// Attachments: files sent whole or in chunks, and reassembled on receipt.

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "control.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "outbox.hpp"
#include "strangers.hpp"
#include "utf8.hpp"

namespace orvalin::app {
namespace {

using detail::as_bytes;

// Wipes a decoded piece of a received file on every path out of the scope.
struct WipeBytes {
  std::optional<std::vector<std::uint8_t>>& bytes;
  explicit WipeBytes(std::optional<std::vector<std::uint8_t>>& b) noexcept : bytes(b) {}
  WipeBytes(const WipeBytes&) = delete;
  WipeBytes& operator=(const WipeBytes&) = delete;
  ~WipeBytes() {
    if (bytes) platform::crypto::wipe(*bytes);
  }
};

constexpr std::size_t kMaxFileBytes = 4194304;
constexpr std::size_t kMaxWholeBytes = 524288;
constexpr std::size_t kChunkBytes = 393216;
constexpr std::uint32_t kMaxChunks = 11;
constexpr std::size_t kMaxIdBytes = 32;
// Files being reassembled, beside the room they take (see strangers.hpp), a few per sender.
constexpr std::size_t kMaxPartialsPerSender = 2;
// Files given up whose later chunks are still dropped unsaid, at most.
constexpr std::size_t kMaxGivenUpMarks = 64;
constexpr std::size_t kMaxNameChars = 120;
constexpr const char* kDefaultMime = "application/octet-stream";
constexpr const char* kFallbackName = "attachment.bin";
constexpr const char* kPaperclip = "\U0001F4CE ";

bool is_dropped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c)) return true;
  constexpr std::u32string_view kForbidden = U"\"*:<>?|";
  return kForbidden.find(c) != std::u32string_view::npos;
}

std::string trimmed(std::string_view text) {
  return detail::trim_white_space(detail::utf8_lossy(as_bytes(text)));
}

// "mime" as it came, or the default when it is missing or not a string.
std::string received_mime(const platform::json::Value& object) {
  const auto mime = object.find("mime");
  if (mime == object.end() || !mime->is_string()) return kDefaultMime;
  return mime->get<std::string>();
}

std::string received_name(const platform::json::Value& object) {
  const auto name = object.find("name");
  if (name == object.end() || !name->is_string()) return sanitize_filename("");
  return sanitize_filename(name->get_ref<const std::string&>());
}

const std::string* string_member(const platform::json::Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return nullptr;
  return &member->get_ref<const std::string&>();
}

// A non-negative JSON integer written without fraction or exponent.
std::optional<std::uint64_t> count_member(const platform::json::Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  return std::nullopt;
}

// The timer a file's writer logged it under, where it says one: read as the timer op reads
// its seconds, but only a positive one counts, as a file without it gets the writer's timer
// as this side knows it. Builds that do not write it log files as before.
void keep_written_timer(const platform::json::Value& object, ChatMessage& message,
                        MessageLog& log) {
  if (const auto timer = count_member(object, "timer"); timer && *timer > 0) {
    message.timer = *timer;
    log.back().timer = *timer;
  }
}

std::int64_t saturating_age(std::int64_t now, std::int64_t started) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(now, started, &out)) return out;
  return started < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
}

std::string incomplete_notice(std::string_view name) {
  return std::string(kPaperclip) + std::string(name) + " could not be received completely";
}

// Keeps the newest marks of files given up when there are more than kMaxGivenUpMarks.
void drop_surplus_marks(std::map<std::pair<Id, std::string>, PartialAttachment>& partials) {
  std::vector<std::pair<std::int64_t, std::pair<Id, std::string>>> marks;
  for (const auto& [key, file] : partials)
    if (file.given_up) marks.emplace_back(file.latest, key);
  if (marks.size() <= kMaxGivenUpMarks) return;
  std::sort(marks.begin(), marks.end());
  for (std::size_t i = 0; i + kMaxGivenUpMarks < marks.size(); ++i)
    partials.erase(marks[i].second);
}

}  // namespace

bool is_bidi_control(char32_t c) noexcept {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

void cut_keeping_extension(std::u32string& name, std::size_t max) {
  if (name.size() <= max) return;
  const std::size_t dot = name.rfind(U'.');
  if (dot == std::u32string::npos || dot == 0 || name.size() - dot >= max) {
    name.resize(max);
    return;
  }
  name.erase(max - (name.size() - dot), name.size() - max);
}

std::string sanitize_filename(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::u32string points = detail::decode_utf8(detail::utf8_lossy(as_bytes(name)));

  std::u32string kept;
  for (const char32_t c : points)
    if (!is_dropped(c)) kept.push_back(c);
  // Dots and white space may surface only once the dropped characters are gone
  // ("\x01.bashrc", "* .hidden"), so they are stripped after dropping: the name never
  // becomes a dot file.
  const auto first = std::find_if(
      kept.begin(), kept.end(), [](char32_t c) { return c != '.' && !detail::is_white_space(c); });
  kept.erase(kept.begin(), first);
  while (!kept.empty() && detail::is_white_space(kept.back()))
    kept.pop_back();
  cut_keeping_extension(kept, kMaxNameChars);
  if (kept.empty()) return kFallbackName;
  return detail::encode_utf8(kept);
}

Result<ResultValue, AppError> AppController::send_attachment(
    const Command::SendAttachment& command) {
  auto peer = parse_id(command.peer);
  if (!peer) return Err{peer.error()};
  const auto data = platform::crypto::from_base64(command.data_b64);
  if (!data) return Err{AppError(AppError::BadAttachmentData)};
  if (data->empty() || data->size() > kMaxFileBytes) return Err{AppError(AppError::AttachmentSize)};
  const std::string name = sanitize_filename(command.name);
  std::string mime = trimmed(command.mime);
  if (mime.empty()) mime = kDefaultMime;

  std::string digest;
  // Every piece is sealed and staged first, so that one save covers them all.
  const auto unstage = [&] {
    outbox.resize(outbox.size() - std::min(staged_, outbox.size()));
    staged_ = 0;
  };
  // It may arrive after a timer change; builds that do not read it log it as before.
  const std::uint64_t timer = detail::timer_for(*this, Direction::Outgoing, *peer);
  if (data->size() <= kMaxWholeBytes) {
    ResultValue control = ResultValue::object();
    control["data"] = command.data_b64;
    control["mime"] = mime;
    control["name"] = name;
    control["op"] = detail::kOpAttachment;
    if (timer != 0) control["timer"] = timer;
    const std::string plaintext = detail::control_plaintext(control);
    auto sealed = seal_for(*peer, as_bytes(plaintext));
    if (!sealed) return Err{sealed.error()};
    stage(*peer, std::move(*sealed));
    digest = body_digest(as_bytes(plaintext));
  } else {
    std::array<std::uint8_t, 8> id_bytes{};
    platform::crypto::random_bytes(id_bytes);
    const std::string id = hex_encode_vec(id_bytes);
    const std::span<const std::uint8_t> file(*data);
    const auto total = static_cast<std::uint32_t>((file.size() + kChunkBytes - 1) / kChunkBytes);
    for (std::uint32_t idx = 0; idx < total; ++idx) {
      const std::size_t offset = idx * kChunkBytes;
      const auto chunk = file.subspan(offset, std::min(kChunkBytes, file.size() - offset));
      ResultValue control = ResultValue::object();
      control["data"] = platform::crypto::to_base64(chunk);
      control["id"] = id;
      control["idx"] = idx;
      control["mime"] = mime;
      control["name"] = name;
      control["op"] = detail::kOpAttachmentChunk;
      // On every chunk, since whichever comes last files the whole.
      if (timer != 0) control["timer"] = timer;
      control["total"] = total;
      const std::string plaintext = detail::control_plaintext(control);
      digest = body_digest(as_bytes(plaintext));
      auto sealed = seal_for(*peer, as_bytes(plaintext));
      if (!sealed) {
        // Nothing of the file has left; the pieces sealed so far never will.
        unstage();
        return Err{sealed.error()};
      }
      stage(*peer, std::move(*sealed));
    }
  }

  const ChatMessage message = push_message(Direction::Outgoing, *peer, kPaperclip + name,
                                           Attachment{name, mime, command.data_b64}, std::nullopt);
  log.back().digest = std::move(digest);
  log.back().pending = true;
  if (auto submitted = submit_staged(); !submitted) {
    unlog(message.seq);
    return Err{submitted.error()};
  }
  const auto logged = std::find_if(log.begin(), log.end(),
                                   [&](const ChatMessage& m) { return m.seq == message.seq; });
  const bool sent = logged != log.end() && !logged->pending;
  ResultValue out = ResultValue::object();
  out["pending"] = !sent;
  out["seq"] = message.seq;
  return out;
}

// A file sent whole.
std::optional<ChatMessage> AppController::on_attachment(const Id& sender,
                                                        const platform::json::Value& object) {
  std::string name = received_name(object);
  std::string mime = received_mime(object);
  const std::string* data = string_member(object, "data");
  const std::string text = data != nullptr ? *data : std::string();
  const auto decoded = platform::crypto::from_base64(text);
  if (!decoded || decoded->empty() || decoded->size() > kMaxWholeBytes) return std::nullopt;
  ChatMessage message = push_message(Direction::Incoming, sender, kPaperclip + name,
                                     Attachment{name, std::move(mime), text}, std::nullopt);
  keep_written_timer(object, message, log);
  return message;
}

// One chunk of a larger file; the last one to arrive files the whole. Each takes room as it
// arrives, so a file that never completes holds only what came of it.
std::optional<ChatMessage> AppController::on_attachment_chunk(const Id& sender,
                                                              const platform::json::Value& object) {
  const std::string* id = string_member(object, "id");
  if (id == nullptr || id->size() > kMaxIdBytes) return std::nullopt;
  const auto idx = count_member(object, "idx");
  const auto total = count_member(object, "total");
  if (!idx || !total || *total < 1 || *total > kMaxChunks || *idx >= *total) return std::nullopt;
  const std::string* data = string_member(object, "data");
  if (data == nullptr) return std::nullopt;
  const auto key = std::make_pair(sender, *id);
  auto partial = partial_attachments.find(key);
  if (partial != partial_attachments.end() && partial->second.given_up) return std::nullopt;

  const std::int64_t now = now_unix_s();
  const auto give_up = [&](std::string name) {
    PartialAttachment mark;
    mark.started = now;
    mark.latest = now;
    mark.given_up = true;
    partial_attachments.insert_or_assign(key, std::move(mark));
    drop_surplus_marks(partial_attachments);
    return push_notice(sender, incomplete_notice(name));
  };
  auto chunk = platform::crypto::from_base64(*data);
  const WipeBytes chunk_wiped(chunk);
  if (!chunk || chunk->empty() || chunk->size() > kChunkBytes)
    return give_up(partial != partial_attachments.end() ? partial->second.name
                                                        : received_name(object));

  if (partial == partial_attachments.end()) {
    std::size_t from_sender = 0;
    for (const auto& [other, file] : partial_attachments)
      if (!file.given_up && other.first == sender) ++from_sender;
    if (from_sender >= kMaxPartialsPerSender ||
        !detail::file_room_for(*this, sender, chunk->size()))
      return give_up(received_name(object));
    PartialAttachment fresh;
    fresh.name = received_name(object);
    fresh.mime = received_mime(object);
    fresh.started = now;
    fresh.total = static_cast<std::uint32_t>(*total);
    partial = partial_attachments.emplace(key, std::move(fresh)).first;
  }
  PartialAttachment& file = partial->second;
  const auto index = static_cast<std::uint32_t>(*idx);
  if (file.total != *total) return give_up(file.name);
  // A copy of a chunk already held changes nothing.
  if (file.holds(index)) return std::nullopt;
  if (file.held_chunks() > 0 && !detail::file_room_for(*this, sender, chunk->size()))
    return give_up(file.name);
  file.received += chunk->size();
  if (file.received > kMaxFileBytes) return give_up(file.name);
  if (auto kept = room_.put(*chunk))
    file.chunk_files.emplace(index, std::move(*kept));
  else
    file.chunks.emplace(index, *data);
  file.latest = now;
  if (file.held_chunks() < file.total) return std::nullopt;

  PartialAttachment done = std::move(file);
  partial_attachments.erase(partial);
  // Every index below total is held, inline or in the room, so this is file order. What is
  // assembled, and every piece it is assembled from, is wiped when it goes.
  platform::crypto::SecretBytes joined;
  joined.reserve(done.received);
  struct WipeChunks {
    PartialAttachment& file;
    ~WipeChunks() {
      for (auto& [index, text] : file.chunks)
        platform::crypto::wipe(text.data(), text.size());
    }
  } const chunks_wiped{done};
  for (std::uint32_t i = 0; i < done.total; ++i) {
    if (const auto inline_chunk = done.chunks.find(i); inline_chunk != done.chunks.end()) {
      auto bytes = platform::crypto::from_base64(inline_chunk->second);
      const WipeBytes bytes_wiped(bytes);
      if (bytes) joined.insert(joined.end(), bytes->begin(), bytes->end());
      continue;
    }
    const auto bytes = room_.read(done.chunk_files.at(i));
    // A chunk lost from the room loses the file, said as one that did not arrive whole.
    if (!bytes) return give_up(done.name);
    joined.insert(joined.end(), bytes->begin(), bytes->end());
  }
  std::string name = std::move(done.name);
  ChatMessage message = push_message(
      Direction::Incoming, sender, kPaperclip + name,
      Attachment{name, std::move(done.mime), platform::crypto::to_base64(joined)}, std::nullopt);
  keep_written_timer(object, message, log);
  return message;
}

bool AppController::expire_partials(std::int64_t now) {
  bool any = false;
  for (auto it = partial_attachments.begin(); it != partial_attachments.end();) {
    const PartialAttachment& file = it->second;
    const std::int64_t age = saturating_age(now, std::max(file.started, file.latest));
    if (age < detail::partial_lifetime(*this, it->first.first, file.given_up)) {
      ++it;
      continue;
    }
    any = true;
    if (!file.given_up) {
      const ChatMessage notice = push_notice(it->first.first, incomplete_notice(file.name));
      unreported.push_back(notice.seq);
      dirty_peers.insert(notice.peer);
      // Given up while the relay may still hold its chunks: they are dropped unsaid.
      if (age < detail::partial_lifetime(*this, it->first.first, /*given_up=*/true)) {
        PartialAttachment mark;
        mark.started = now;
        mark.latest = now;
        mark.given_up = true;
        it->second = std::move(mark);
        ++it;
        continue;
      }
    }
    it = partial_attachments.erase(it);
  }
  drop_surplus_marks(partial_attachments);
  return any;
}

}  // namespace orvalin::app
