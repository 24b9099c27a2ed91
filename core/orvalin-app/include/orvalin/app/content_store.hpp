#pragma once

// The room where an account keeps what is large and never changes (attachments, chunks of
// files being received), each in a file of its own apart from the snapshot. The files are
// sealed before they reach the room and named by random ids; the snapshot's records hold
// each one's key, size and digest, and the room knows nothing of what they mean.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/result.hpp"

namespace orvalin::app {

class ContentStore {
 public:
  virtual ~ContentStore() = default;
  // Durable when it succeeds, so a record naming the file may be saved after it.
  virtual Result<void, std::string> put(std::string_view name,
                                        std::span<const std::uint8_t> bytes) = 0;
  // Nothing when no file has the name.
  virtual Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      std::string_view name) const = 0;
  // Best effort: a file that stays is removed by a later sweep.
  virtual void remove(std::string_view name) = 0;
  // Every file the room holds, leftovers of an interrupted put included.
  virtual std::vector<std::string> list() const = 0;
  // What tells, without reading it, that the file is still the one it was: another stamp
  // once it is rewritten, replaced, cut or grown. Nothing when no plain file has the name.
  virtual std::optional<std::string> stamp(std::string_view name) const = 0;
};

// A folder of the account: each file written through a temporary one, synced, renamed and
// the folder synced; mode 0600 in a folder of mode 0700, made on first use.
std::unique_ptr<ContentStore> folder_content_store(std::filesystem::path dir);

// For tests: files in memory, open to inspection and damage.
class MemoryContentStore final : public ContentStore {
 public:
  Result<void, std::string> put(std::string_view name,
                                std::span<const std::uint8_t> bytes) override;
  Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      std::string_view name) const override;
  void remove(std::string_view name) override;
  std::vector<std::string> list() const override;
  // The size and a hash of the bytes, so that any change to them is seen.
  std::optional<std::string> stamp(std::string_view name) const override;

  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
  // A put fails while set.
  bool refuse_puts = false;
};

}  // namespace orvalin::app
