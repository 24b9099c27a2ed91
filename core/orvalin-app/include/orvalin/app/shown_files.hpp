#pragma once

// What answers show of the files kept apart: each file's bytes as base64, kept from the
// answer that first read it, so that a history read again after every change costs the
// text it answers, not a read, check and opening of every file it shows. An entry holds
// only while the room stamps the file as it did when it was read, so a file removed or
// changed since is read again (and shown unavailable when it fails). Bounded; every text
// is wiped when it goes. Never saved.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "orvalin/app/records.hpp"

namespace orvalin::app {

class ShownFiles {
 public:
  // Past this, a text is not kept beyond the answer being written.
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  ShownFiles() = default;
  ShownFiles(ShownFiles&& other) noexcept;
  ShownFiles& operator=(ShownFiles&&) noexcept;
  ~ShownFiles();

  // A new answer begins: what it shows is not given up for another file while it is written,
  // and a text the last answer held without keeping it is wiped.
  void begin_answer();
  // The text kept for the file, read when the room stamped it `stamp`; nothing otherwise
  // (and what was kept under another stamp, or for a file now gone, is given up).
  std::optional<std::string_view> find(const ContentRef& file,
                                       const std::optional<std::string>& stamp);
  // Keeps the text of the file as read under `stamp` and answers it. A text that does not
  // fit (or has no stamp) is held only until the next call or the next answer.
  std::string_view keep(const ContentRef& file, std::optional<std::string> stamp, std::string text);
  // Gives up every text of a file not named (`named` ascending).
  void keep_only(std::span<const std::string_view> named);

 private:
  struct Entry {
    ContentRef file;
    std::string stamp;
    std::string text;
    std::uint64_t answer = 0;
    std::list<std::string>::iterator at;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  Entries::iterator drop(Entries::iterator it);
  void clear();

  Entries entries_;
  // Names from the least recently shown to the most.
  std::list<std::string> order_;
  std::size_t bytes_ = 0;
  std::uint64_t answer_ = 0;
  std::string spare_;
};

}  // namespace orvalin::app
