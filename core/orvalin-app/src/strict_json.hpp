#pragma once

#include <optional>
#include <string_view>

#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::app::detail {

// Exactly one JSON value with repeated members marked.
inline std::optional<platform::json::Value> parse_marked(std::string_view text) {
  auto parsed = platform::json::parse(text, platform::json::Duplicates::Mark);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Wipes every string of a parsed request, which may carry a passphrase, on every path out
// of the scope.
class WipeStrings {
 public:
  explicit WipeStrings(platform::json::Value& value) noexcept : value_(value) {}
  WipeStrings(const WipeStrings&) = delete;
  WipeStrings& operator=(const WipeStrings&) = delete;
  ~WipeStrings() { wipe(value_); }

 private:
  static void wipe(platform::json::Value& value) noexcept {
    if (value.is_string()) {
      auto& text = value.get_ref<std::string&>();
      platform::crypto::wipe(text.data(), text.size());
    } else if (value.is_structured()) {
      for (platform::json::Value& element : value)
        wipe(element);
    }
  }

  platform::json::Value& value_;
};

}  // namespace orvalin::app::detail
