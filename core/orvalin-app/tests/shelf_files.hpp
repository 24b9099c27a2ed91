#pragma once

// What tests read of the shelves a snapshot names, from its plaintext.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "orvalin/platform/json/json.hpp"

namespace orvalin::app::testing {

// The files a snapshot's shelves are in, from its plaintext: what a save in a room writes
// of the sessions and contacts, beside the files its messages name.
inline std::set<std::string> shelf_files(std::string_view plaintext) {
  std::set<std::string> out;
  auto v = platform::json::parse(plaintext);
  EXPECT_TRUE(v);
  if (!v) return out;
  for (const char* name : {"peer_shelves", "contact_shelves"})
    if (v->contains(name))
      for (const auto& shelf : (*v)[name])
        out.insert(shelf[1][0].get<std::string>());
  return out;
}

}  // namespace orvalin::app::testing
