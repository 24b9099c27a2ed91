#pragma once

#include <gtest/gtest.h>

#include <string>

#include "orvalin/platform/json/json.hpp"
#include "orvalin/test_support/bytes.hpp"
#include "orvalin/test_support/files.hpp"

namespace orvalin::platform::keydir::testing {

using test_support::bytes_of;
using test_support::hex;

inline json::Value read_json(const std::string& path) {
  const std::string text = test_support::read_text(path);
  EXPECT_FALSE(text.empty()) << path;
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << path;
  return parsed.ok() ? *parsed : json::Value();
}

}  // namespace orvalin::platform::keydir::testing
