/*
 * Keeps file texts in memory, each under its file's name and a stamp, so that one asked for again
 * is found while both still match. A list of names, least recently shown first, decides what goes
 * when the byte bound is reached. Views handed out point into the kept texts and end when those
 * are dropped or replaced.
 */
#include "orvalin/app/shown_files.hpp"

#include <algorithm>
#include <utility>

#include "record_io.hpp"

namespace orvalin::app {

// Each entry holds an iterator into the order list; moving a list leaves those valid, so both
// members move together.
ShownFiles::ShownFiles(ShownFiles&& other) noexcept
    : entries_(std::move(other.entries_)),
      order_(std::move(other.order_)),
      bytes_(std::exchange(other.bytes_, 0)),
      answer_(other.answer_),
      spare_(std::move(other.spare_)) {}

ShownFiles& ShownFiles::operator=(ShownFiles&& other) noexcept {
  if (this == &other) return *this;
  clear();
  entries_ = std::move(other.entries_);
  order_ = std::move(other.order_);
  bytes_ = std::exchange(other.bytes_, 0);
  answer_ = other.answer_;
  spare_ = std::move(other.spare_);
  return *this;
}

ShownFiles::~ShownFiles() {
  clear();
}

// Entries shown before this call may now be evicted.
void ShownFiles::begin_answer() {
  ++answer_;
  detail::wipe_string(spare_);
}

std::optional<std::string_view> ShownFiles::find(const ContentRef& file,
                                                 const std::optional<std::string>& stamp) {
  const auto it = entries_.find(file.name);
  if (it == entries_.end()) return std::nullopt;
  // A lookup without a stamp also drops the entry.
  if (!stamp || it->second.file != file || it->second.stamp != *stamp) {
    drop(it);
    return std::nullopt;
  }
  it->second.answer = answer_;
  order_.splice(order_.end(), order_, it->second.at);
  return it->second.text;
}

// The view may be of the spare text, which the next call wipes. With a bound of 100, 90 held and
// 30 coming, old entries go until at most 70 remain.
std::string_view ShownFiles::keep(const ContentRef& file, std::optional<std::string> stamp,
                                  std::string text) {
  detail::wipe_string(spare_);
  if (const auto it = entries_.find(file.name); it != entries_.end()) drop(it);
  // The least recently shown go first, but never one of the answer being written: a
  // conversation over the bound keeps what fits instead of replacing all of it each time.
  while (stamp && text.size() <= kMaxBytes && bytes_ + text.size() > kMaxBytes && !order_.empty()) {
    const auto oldest = entries_.find(order_.front());
    // Showing an entry moves it to the back, so everything behind this one is of the current
    // answer too.
    if (oldest->second.answer == answer_) break;
    drop(oldest);
  }
  // A text larger than the whole bound lands here without having evicted anything.
  if (!stamp || bytes_ + text.size() > kMaxBytes) {
    spare_ = std::move(text);
    return spare_;
  }
  bytes_ += text.size();
  order_.push_back(file.name);
  Entry& entry = entries_[file.name];
  entry = Entry{file, std::move(*stamp), std::move(text), answer_, std::prev(order_.end())};
  return entry.text;
}

// The names must come sorted, as the binary search needs.
void ShownFiles::keep_only(std::span<const std::string_view> named) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = std::binary_search(named.begin(), named.end(), std::string_view(it->first)) ? std::next(it)
                                                                                     : drop(it);
}

ShownFiles::Entries::iterator ShownFiles::drop(Entries::iterator it) {
  bytes_ -= it->second.text.size();
  detail::wipe_string(it->second.text);
  // Goes before the entry, which owns the iterator.
  order_.erase(it->second.at);
  return entries_.erase(it);
}

void ShownFiles::clear() {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = drop(it);
  detail::wipe_string(spare_);
}

}  // namespace orvalin::app
