#pragma once

// What the controller tests share: the answer texts they compare with, request builders,
// and two accounts on one relay in memory.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fake_relay.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/json/json.hpp"
#include "shelf_files.hpp"

namespace orvalin::app::testing {

// The text a sealed snapshot holds, for tests that look at what a save wrote.
inline std::string plaintext_of(std::span<const std::uint8_t> sealed,
                                std::span<const std::uint8_t, 32> key) {
  auto plain = client::open_blob(key, sealed);
  EXPECT_TRUE(plain);
  return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

inline const std::string kUnit = R"({"ok":true,"result":null})";
inline const std::string kBadId =
    R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})";

inline Id id_of(std::uint8_t fill) {
  Id id;
  id.fill(fill);
  return id;
}

// A request with string arguments: cmd("mute", arg("peer", hex)).
inline std::string cmd(const std::string& name, const std::string& args = "") {
  return R"({"cmd":")" + name + "\"" + args + "}";
}
inline std::string arg(const std::string& key, const std::string& value) {
  return ",\"" + key + "\":\"" + value + "\"";
}
// A "send" of the text, which must need no JSON escaping.
inline std::string send_request(const Id& peer, const std::string& text) {
  return R"({"cmd":"send","peer":")" + hex_encode(peer) + R"(","text":")" + text + R"("})";
}

inline std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The parsed answer to a request; a test failure when it is not JSON.
inline platform::json::Value answer(AppController& c, const std::string& request) {
  auto v = platform::json::parse(c.handle_command(request));
  EXPECT_TRUE(v);
  return v ? *v : platform::json::Value();
}

// The room's files but those of the shelves.
template <class Files>
std::set<std::string> files_but_shelves(const Files& files, std::string_view plaintext) {
  const auto shelves = shelf_files(plaintext);
  std::set<std::string> out;
  for (const auto& [name, bytes] : files)
    if (!shelves.contains(name)) out.insert(name);
  return out;
}

// Alice and Bob on one relay, each with a fresh account.
class TwoAccounts : public ::testing::Test {
 protected:
  // Both cards go to the directory and Alice takes Bob's.
  void introduce() {
    ASSERT_EQ(alice.handle_command(cmd("publish_self")), kUnit);
    ASSERT_EQ(bob.handle_command(cmd("publish_self")), kUnit);
    ASSERT_EQ(alice.handle_command(cmd("add_contact", arg("account_id", bob_hex))), kUnit);
  }

  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  AppController alice = AppController::create(fake_transport(relay));
  AppController bob = AppController::create(fake_transport(relay));
  Id alice_id = alice.client.account_id();
  Id bob_id = bob.client.account_id();
  std::string alice_hex = hex_encode(alice_id);
  std::string bob_hex = hex_encode(bob_id);
};

}  // namespace orvalin::app::testing
