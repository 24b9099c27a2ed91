// What the controller asks of its content room: where the room is, which of the log's
// older messages to read in, and how answers show a file kept apart.

#include <limits>
#include <utility>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "record_io.hpp"

namespace orvalin::app {
namespace {

constexpr std::string_view kUnavailable = " (file unavailable)";

}  // namespace

void AppController::set_content_store(std::shared_ptr<ContentStore> store, Reading reading) {
  room_.set_store(std::move(store));
  start_unread_ = room_.has_store();
  if (reading == Reading::OnDemand) return;
  read_all_parts();
  read_for_start();
}

void AppController::read_for_start() {
  if (!std::exchange(start_unread_, false)) return;
  (void)room_.load_for_start(log, now_unix_s());
}

void AppController::sweep_content() const {
  std::set<std::string, std::less<>> shelves;
  name_shelves(shelves);
  room_.sweep(*this, shelves);
}

bool AppController::load_segments(const ContentRoom::Wanted& wanted) {
  const auto dropped = room_.load(log, wanted, now_unix_s());
  if (dropped.empty()) return false;
  // Erased or expired while their segment was away: gone now, as they would have gone then.
  covered_ = false;
  dirty_peers.insert(dropped.begin(), dropped.end());
  return true;
}

void AppController::make_available(std::string_view peer, std::uint64_t before) {
  load_segments([&](const LogSegment& segment) {
    return segment.first < before && room_.may_hold(segment, peer);
  });
}

void AppController::make_all_available() {
  load_segments([](const LogSegment&) { return true; });
}

void AppController::erase_conversation(std::string_view peer) {
  room_.erase_conversation(log, peer, seq, now_unix_s());
}

ChatMessage AppController::file_unavailable(const ChatMessage& message) {
  ChatMessage out = message;
  out.att.reset();
  out.text += kUnavailable;
  return out;
}

ChatMessage AppController::shown(const ChatMessage& message) const {
  if (!message.att || message.att->file.empty()) return message;
  auto data = room_.shown_data(message.att->file);
  if (!data) return file_unavailable(message);
  ChatMessage out = message;
  out.att->data_b64 = *data;
  out.att->file = {};
  return out;
}

ResultValue AppController::message_result(const ChatMessage& message) const {
  if (message.att && refs_in_answers_) {
    ResultValue out = to_result_value(message);
    out["att"]["data_b64"] = "";
    out["att"]["ref"] = file_ref(message.seq);
    return out;
  }
  if (!message.att || message.att->file.empty()) return to_result_value(message);
  return to_result_value(shown(message));
}

}  // namespace orvalin::app
