#pragma once

// Field writer and reader of the pickles, and their sealing under the pickle key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/olm/types.hpp"

namespace orvalin::platform::olm::detail {

inline constexpr std::uint8_t kPickleFormatVersion = 0x01;
inline constexpr std::string_view kAccountPickleLabel = "orvalin-olm-account-pickle-v1";
inline constexpr std::string_view kSessionPickleLabel = "orvalin-olm-session-pickle-v1";

class PickleWriter {
 public:
  void u8(std::uint8_t value);
  void u32(std::uint32_t value);
  void bytes(std::span<const std::uint8_t> value);
  crypto::SecretBytes& out() noexcept { return out_; }

 private:
  crypto::SecretBytes out_;
};

class PickleReader {
 public:
  explicit PickleReader(std::span<const std::uint8_t> in) noexcept : in_(in) {}
  std::optional<std::uint8_t> u8() noexcept;
  std::optional<bool> flag() noexcept;
  std::optional<std::uint32_t> u32() noexcept;
  bool bytes(std::span<std::uint8_t> out) noexcept;
  bool done() const noexcept { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

std::string seal_pickle(std::string_view label, PickleKey key, const crypto::SecretBytes& fields);
[[nodiscard]] std::optional<crypto::SecretBytes> open_pickle(std::string_view label, PickleKey key,
                                                             std::string_view text);

}  // namespace orvalin::platform::olm::detail
