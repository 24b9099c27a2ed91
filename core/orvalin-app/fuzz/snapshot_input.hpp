#pragma once

// The snapshot fuzzer's input: the snapshot's plaintext, then, after a NUL (which no
// snapshot text holds), the files of its content room, each as its name, a NUL, its size
// as a 32-bit little-endian word and its bytes. The seed writer and the fuzzer share it.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::app::fuzzing {

struct SnapshotInput {
  std::span<const std::uint8_t> text;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
};

// What follows the text up to where it no longer parses is taken; the rest is ignored.
inline SnapshotInput split_snapshot_input(std::span<const std::uint8_t> input) {
  SnapshotInput out;
  std::size_t at = 0;
  while (at < input.size() && input[at] != 0)
    ++at;
  out.text = input.first(at);
  while (at < input.size()) {
    ++at;  // the NUL before a name, or after it
    const std::size_t name_at = at;
    while (at < input.size() && input[at] != 0)
      ++at;
    if (at >= input.size()) break;
    const std::string name(reinterpret_cast<const char*>(input.data() + name_at), at - name_at);
    ++at;
    if (input.size() - at < 4) break;
    std::uint32_t size = 0;
    for (std::size_t i = 0; i < 4; ++i)
      size |= static_cast<std::uint32_t>(input[at + i]) << (8 * i);
    at += 4;
    if (input.size() - at < size) break;
    out.files.insert_or_assign(
        name, std::vector<std::uint8_t>(input.begin() + static_cast<std::ptrdiff_t>(at),
                                        input.begin() + static_cast<std::ptrdiff_t>(at + size)));
    at += size;
    // The next file's leading NUL is read by the loop.
    if (at < input.size() && input[at] == 0) continue;
    break;
  }
  return out;
}

inline std::vector<std::uint8_t> join_snapshot_input(
    std::span<const std::uint8_t> text,
    const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& files) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  for (const auto& [name, bytes] : files) {
    out.push_back(0);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (std::size_t i = 0; i < 4; ++i)
      out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace orvalin::app::fuzzing
