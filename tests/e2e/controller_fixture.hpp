#pragma once

// Controllers against the real relay over HTTPS, driven only through command text as the
// UI drives them: one relay per test suite, any number of parties.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvalin/app/controller.hpp"
#include "orvalin/client/client.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/platform/json/json.hpp"
#include "relay_process.hpp"

namespace orvalin::e2e {

inline const std::string kUnit = R"({"ok":true,"result":null})";

// Moves the clients' clock, which ages kept cards, for one scope.
struct ShiftedClock {
  explicit ShiftedClock(std::int64_t s) : seconds(s) { client::shift_clock_for_tests(s); }
  ~ShiftedClock() { client::shift_clock_for_tests(-seconds); }
  std::int64_t seconds;
};

// A compact request text from a JSON value.
std::string request(const platform::json::Value& body);
// A request with no arguments.
std::string cmd(const char* name);
std::string send(const std::string& peer, const std::string& text);
std::string add_contact(const std::string& id);
// An answer text as a value; a test failure when it is not JSON.
platform::json::Value parsed(const std::string& answer);
// The "text" of every message in a "messages" array.
std::vector<std::string> texts(const platform::json::Value& messages);

// The relay as is, but it remembers what was submitted and can stop answering directory
// fetches (`directory_down`), or everything (`relay_down`), as when the sender is offline.
class RecordingTransport final : public client::transport::ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;

  std::vector<std::vector<std::uint8_t>> submitted;
  bool directory_down = false;
  bool relay_down = false;

  client::transport::TransportResult<void> submit(client::transport::Route route,
                                                  client::transport::Bytes ciphertext) override;
  client::transport::TransportResult<std::optional<std::vector<std::uint8_t>>> poll(
      client::transport::Route route, const client::transport::PollAuth& auth) override;
  client::transport::TransportResult<std::optional<std::vector<std::uint8_t>>> fetch_card(
      std::span<const std::uint8_t, 32> account_id) override;
};

// Trusts the relay's certificate; short connect and low-speed limits.
client::transport::RelayTransportOptions transport_options(const std::string& ca_file);
std::unique_ptr<client::transport::Transport> relay_transport(const RelayProcess& relay);

// One controller as its user sees it: command text in, answer text out.
struct Party {
  app::AppController controller;

  std::string ask(const std::string& text) { return controller.handle_command(text); }
  platform::json::Value ask_value(const std::string& text) { return parsed(ask(text)); }
  std::string id();
  // The whole "poll" answer; a test failure when it is not ok.
  platform::json::Value poll();
  std::vector<std::string> poll_texts();
  // The texts of "history" for a conversation.
  std::vector<std::string> history(const std::string& peer);
};

// Two parties who added each other by account id and published themselves.
void introduce(Party& a, Party& b);

class RelayE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(relay_->ok()) << relay_->failure(); }

  // A fresh account on the suite's relay.
  static Party party();

  static RelayProcess* relay_;
};

}  // namespace orvalin::e2e
