#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace orvalin::relay {

// Route proofs whose signature checked out. A client proves once for each loop of polls and
// sends the same proof with every poll of the loop and with its long poll, so only the first
// pays for the signature check. Only proofs that passed are kept, each by its exact bytes,
// in a table of fixed size: a newcomer takes the place of whatever held its slot, and a
// proof that lost its place is checked again. The time and the route are still checked
// against every request.
class VerifiedProofs {
 public:
  struct Proof {
    std::array<std::uint8_t, 32> key{};
    std::int64_t timestamp = 0;
    std::array<std::uint8_t, 64> signature{};
    bool operator==(const Proof&) const = default;
  };

  bool contains(const Proof& proof);
  void add(const Proof& proof);

 private:
  static constexpr std::size_t kSlots = 4096;
  static std::size_t slot_of(const Proof& proof) noexcept;

  std::mutex mu_;
  std::vector<std::optional<Proof>> slots_ = std::vector<std::optional<Proof>>(kSlots);
};

}  // namespace orvalin::relay
