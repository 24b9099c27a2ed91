#pragma once

// The envelope journal a host keeps beside its snapshot: every envelope a poll fetched
// since the last save, so that the relay may drop it before the whole state is saved, and
// the proof time of the last poll. A restart hands what it holds to
// AppController::replay_journal, then saves and clears it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalin/app/controller.hpp"
#include "orvalin/result.hpp"

namespace orvalin::app {

class EnvelopeJournal {
 public:
  // Opens the journal at `path`, made with mode 0600 when missing, and reads it. A last
  // record that a crash cut short is dropped from the file: it was never acknowledged.
  static Result<EnvelopeJournal, std::string> open(const std::filesystem::path& path);

  EnvelopeJournal(EnvelopeJournal&&) noexcept;
  EnvelopeJournal& operator=(EnvelopeJournal&&) noexcept;
  ~EnvelopeJournal();

  // The envelopes the file held when it was opened, oldest first.
  const std::vector<std::vector<std::uint8_t>>& kept() const { return kept_; }
  // The proof time of the last poll recorded, if any.
  std::optional<std::int64_t> proof_time() const { return proof_time_; }
  // The last poll recorded ended with everything it fetched saved, so the next may prove
  // with its time again.
  bool poll_ended() const { return ended_; }
  // Appends one record and syncs it to disk before answering.
  Result<void, std::string> append(const AppController::JournalRecord& record);
  // Drops every envelope, keeping the last proof time: a save that covers them has
  // succeeded. The file is replaced whole, so a kill leaves the old one or the new one.
  Result<void, std::string> clear();

  // The largest envelope a record may hold, far above the relay's body cap.
  static constexpr std::uint32_t kMaxRecordBytes = 64u << 20;

 private:
  EnvelopeJournal(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Replaces the file by one holding `bytes`, through a synced temporary file and a rename.
  Result<void, std::string> replace(std::span<const std::uint8_t> bytes);
  // Appends the record and syncs it; a part written before a failure is cut off again.
  Result<void, std::string> append_bytes(std::span<const std::uint8_t> head,
                                         std::span<const std::uint8_t> body);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::uint64_t envelopes_ = 0;  // in the file now
  std::optional<std::int64_t> proof_time_;
  bool ended_ = false;
  std::vector<std::vector<std::uint8_t>> kept_;
};

// The controller's journal hook writing to `journal`, which must outlive the controller.
AppController::JournalHook journal_hook(EnvelopeJournal& journal);

}  // namespace orvalin::app
