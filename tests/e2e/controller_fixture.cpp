#include "controller_fixture.hpp"

#include <chrono>
#include <utility>

namespace orvalin::e2e {

using namespace std::chrono_literals;
using platform::json::Value;
namespace tp = client::transport;

RelayProcess* RelayE2e::relay_ = nullptr;

std::string request(const Value& body) {
  return platform::json::dump(body);
}
std::string cmd(const char* name) {
  return request(Value{{"cmd", name}});
}
std::string send(const std::string& peer, const std::string& text) {
  return request(Value{{"cmd", "send"}, {"peer", peer}, {"text", text}});
}
std::string add_contact(const std::string& id) {
  return request(Value{{"cmd", "add_contact"}, {"account_id", id}});
}

Value parsed(const std::string& answer) {
  auto v = platform::json::parse(answer);
  EXPECT_TRUE(v.ok()) << answer;
  return v ? *v : Value();
}

std::vector<std::string> texts(const Value& messages) {
  std::vector<std::string> out;
  for (const Value& m : messages)
    out.push_back(m.value("text", std::string("?")));
  return out;
}

tp::RelayTransportOptions transport_options(const std::string& ca_file) {
  tp::RelayTransportOptions o;
  o.http.test_ca_file = ca_file;
  o.http.connect_timeout = 5s;
  o.http.low_speed_time = 5s;
  return o;
}

std::unique_ptr<tp::Transport> relay_transport(const RelayProcess& relay) {
  return std::make_unique<tp::RelayTransport>(relay.base_url(), transport_options(relay.ca_file()));
}

tp::TransportResult<void> RecordingTransport::submit(tp::Route route, tp::Bytes ciphertext) {
  if (relay_down) return Err(tp::TransportError::network("offline"));
  submitted.emplace_back(ciphertext.begin(), ciphertext.end());
  return ForwardingTransport::submit(route, ciphertext);
}

tp::TransportResult<std::optional<std::vector<std::uint8_t>>> RecordingTransport::poll(
    tp::Route route, const tp::PollAuth& auth) {
  if (relay_down) return Err(tp::TransportError::network("offline"));
  return ForwardingTransport::poll(route, auth);
}

tp::TransportResult<std::optional<std::vector<std::uint8_t>>> RecordingTransport::fetch_card(
    std::span<const std::uint8_t, 32> account_id) {
  if (directory_down || relay_down) return Err(tp::TransportError::network("offline"));
  return ForwardingTransport::fetch_card(account_id);
}

std::string Party::id() {
  return ask_value(cmd("account_id"))["result"]["account_id"];
}

Value Party::poll() {
  Value answer = ask_value(cmd("poll"));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer;
}

std::vector<std::string> Party::poll_texts() {
  return texts(poll()["result"]["messages"]);
}

std::vector<std::string> Party::history(const std::string& peer) {
  const Value answer = ask_value(request(Value{{"cmd", "history"}, {"peer", peer}}));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return texts(answer["result"]["messages"]);
}

void introduce(Party& a, Party& b) {
  ASSERT_EQ(a.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(b.ask(cmd("publish_self")), kUnit);
  ASSERT_EQ(a.ask(add_contact(b.id())), kUnit);
  ASSERT_EQ(b.ask(add_contact(a.id())), kUnit);
}

Party RelayE2e::party() {
  return Party{app::AppController::create(relay_transport(*relay_))};
}

}  // namespace orvalin::e2e
