// orvalin-app-server as its own process under a low descriptor limit, against connections
// that hold a place and send nothing, send slowly, announce large bodies or never read their
// answers: the page's commands still answer, waiting connections are closed after the
// time-out, requests are refused from their headers before any body is read, and the
// process keeps running.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/test_support/files.hpp"
#include "orvalin/test_support/process.hpp"

namespace {

namespace ts = orvalin::test_support;
using namespace std::chrono_literals;

// Well above the connection time-out the servers here run with, so that a wait for an
// answer or a closing ends by what the server does, not by this limit.
constexpr auto kPatience = 15s;

// A plain TCP connection to the server, read and written as bytes.
class Client {
 public:
  // A `receive_buffer` in bytes keeps what the server sends from piling up on this side.
  explicit Client(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ >= 0 && receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether the server has sent something (or closed) within `limit`; nothing is read.
  bool heard_from(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  struct Heard {
    std::string text;
    bool closed = false;
  };

  // What the server sends until it closes the connection or `limit` has passed.
  Heard listen(std::chrono::milliseconds limit) {
    Heard heard;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return heard;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        heard.closed = true;
        return heard;
      }
      heard.text.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

// A connection that sends `bytes` and is then left as it is.
std::unique_ptr<Client> holding(std::uint16_t port, std::string_view bytes) {
  auto client = std::make_unique<Client>(port);
  EXPECT_TRUE(client->connected() && client->send(bytes));
  return client;
}

struct Head {
  std::string method = "POST";
  std::string target = "/command";
  std::string host{};  // empty: the server's own
  std::string origin{};
  std::string type = "application/json";
  std::size_t length = 0;
  bool close = false;
};

// The server under a descriptor limit (256: room for 192 connections), with connections
// timed out after `idle_seconds`. Its dist holds the page and bundle.js, a bundle of
// `bundle_bytes`.
class Server {
 public:
  explicit Server(unsigned idle_seconds, int max_open_files = 256, std::size_t bundle_bytes = 1) {
    std::ofstream(dist_.path() / "index.html") << "<!doctype html><div id=root></div>";
    std::ofstream(dist_.path() / "bundle.js") << std::string(bundle_bytes, ';');
    ts::ChildOptions options;
    options.pipe_stdout = true;
    options.max_open_files = max_open_files;
    child_ = std::make_unique<ts::ChildProcess>(
        std::vector<std::string>{ORVALIN_APP_SERVER_BIN, "--relay", "https://127.0.0.1:9",
                                 "--state", state_.file("state"), "--dist", dist_.path().string(),
                                 "--idle-timeout", std::to_string(idle_seconds)},
        options);
    constexpr std::string_view kListening = "listening on http://127.0.0.1:";
    const auto line = child_->read_line(20s);
    if (line && line->starts_with(kListening))
      port_ = static_cast<std::uint16_t>(std::stoul(line->substr(kListening.size())));
  }

  std::uint16_t port() const { return port_; }
  std::string self() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string head(Head h) const {
    std::string out = h.method + " " + h.target +
                      " HTTP/1.1\r\nHost: " + (h.host.empty() ? self() : h.host) + "\r\n";
    if (!h.origin.empty()) out += "Origin: " + h.origin + "\r\n";
    if (!h.type.empty()) out += "Content-Type: " + h.type + "\r\n";
    if (h.length > 0 || h.method == "POST")
      out += "Content-Length: " + std::to_string(h.length) + "\r\n";
    if (h.close) out += "Connection: close\r\n";
    return out + "\r\n";
  }

  // The page's own command, on a connection of its own; the whole answer.
  std::string command(std::string_view body = R"({"cmd":"account_id"})") const {
    Client c(port_);
    if (!c.connected()) return "";
    c.send(head({.origin = "http://" + self(), .length = body.size(), .close = true}));
    c.send(body);
    return c.listen(kPatience).text;
  }

  // The owner's commands answer as they should.
  void expect_answers() const {
    const std::string answer = command();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  }

  // Neither exited nor aborted.
  void expect_running() const {
    int status = 0;
    EXPECT_EQ(::waitpid(child_->pid(), &status, WNOHANG), 0);
  }

 private:
  ts::TempDir state_{"orvalin-app-server-state"};
  ts::TempDir dist_{"orvalin-app-server-dist"};
  std::unique_ptr<ts::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

TEST(AppServerConnections, WaitingConnectionsAreClosedAfterTheTimeout) {
  Server server(1);
  ASSERT_NE(server.port(), 0);
  const std::string origin = "http://" + server.self();
  struct Case {
    const char* name;
    std::string sent;
    const char* answer;  // how what the server sends starts
  };
  const Case cases[] = {
      {"idle", "", ""},
      {"half a header", "POST /command HTTP/1.1\r\nHost: " + server.self() + "\r\n", ""},
      {"half a body", server.head({.origin = origin, .length = 100}) + R"({"cmd":)", ""},
      {"idle after an answer", server.head({.method = "GET", .target = "/", .type = ""}),
       "HTTP/1.1 200"},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const auto& c : cases)
    held.push_back(holding(server.port(), c.sent));
  server.expect_answers();

  // A header that keeps arriving, a byte at a time, is still closed at its deadline.
  Client trickle(server.port());
  ASSERT_TRUE(trickle.send("POST /command HTTP/1.1\r\nX-Pad: "));
  const auto trickle_deadline = std::chrono::steady_clock::now() + kPatience;
  bool trickle_closed = false;
  while (!trickle_closed && std::chrono::steady_clock::now() < trickle_deadline)
    trickle_closed = !trickle.send("a") || trickle.listen(100ms).closed;
  EXPECT_TRUE(trickle_closed);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto heard = held[i]->listen(kPatience);
    EXPECT_TRUE(heard.closed);
    if (*cases[i].answer == '\0') {
      EXPECT_EQ(heard.text, "");
    } else {
      EXPECT_TRUE(heard.text.starts_with(cases[i].answer)) << heard.text;
    }
  }
  server.expect_answers();
  server.expect_running();
}

TEST(AppServerConnections, ManyConnectionsLeaveRoomForThePage) {
  Server server(30);
  ASSERT_NE(server.port(), 0);
  const std::string origin = "http://" + server.self();
  // Each flood is more connections than the server has descriptors, and all of them stay
  // open on this side while the page sends its command.
  constexpr int kFlood = 400;
  const struct {
    const char* name;
    std::string sent;
  } floods[] = {
      {"idle", ""},
      {"half a header", "GET / HTTP/1.1\r\nHost: " + server.self() + "\r\n"},
      {"half a body", server.head({.origin = origin, .length = 1000}) + R"({"cmd":)"},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kFlood; ++i)
      held.push_back(holding(server.port(), flood.sent));
    server.expect_answers();
  }
  server.expect_running();
}

TEST(AppServerConnections, BodiesAreJudgedByTheirHeadersAndBounded) {
  Server server(2);
  ASSERT_NE(server.port(), 0);
  const std::string origin = "http://" + server.self();
  constexpr std::size_t kLarge = 8 * 1024 * 1024;
  // Only the headers are sent: a server that waited for the body would answer nothing.
  struct Case {
    const char* name;
    Head head;
    const char* status;
  };
  const Case cases[] = {
      {"another origin", {.origin = "http://evil.example", .length = kLarge}, "403"},
      {"no origin", {.length = kLarge}, "403"},
      {"rebound host", {.host = "evil.example", .origin = origin, .length = kLarge}, "403"},
      {"form post", {.origin = origin, .type = "text/plain", .length = kLarge}, "415"},
      {"put of an asset", {.method = "PUT", .target = "/index.html", .length = kLarge}, "405"},
      {"over the limit", {.origin = origin, .length = kLarge + 1}, "413"},
      {"a read with a body", {.method = "GET", .target = "/", .type = "", .length = kLarge}, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.send(server.head(c.head)));
    const auto heard = client.listen(kPatience);
    EXPECT_TRUE(heard.text.starts_with(std::string("HTTP/1.1 ") + c.status)) << heard.text;
    EXPECT_TRUE(heard.closed);
  }

  // Large bodies that never come hold memory only up to a total: beyond it the one that has
  // been arriving longest is closed, unanswered, to make room, so a body that does come is
  // taken whatever the stalled ones hold, and the page's small commands still answer. None
  // is refused and none is held past the time-out.
  const std::string large =
      R"({"cmd":"account_id","pad":")" + std::string(1024 * 1024, 'a') + "\"}";
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 12; ++i)
    stalled.push_back(holding(server.port(), server.head({.origin = origin, .length = kLarge})));
  server.expect_answers();
  std::string answer = server.command(large);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  for (auto& client : stalled) {
    const auto heard = client->listen(kPatience);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.text, "");
  }

  // Their share has come back: a body larger than what would be left had it not is taken,
  // and reads announcing bodies take none of it.
  std::vector<std::unique_ptr<Client>> reads;
  for (int i = 0; i < 9; ++i)
    reads.push_back(
        holding(server.port(),
                server.head({.method = "GET", .target = "/", .type = "", .length = kLarge})));
  answer = server.command(large);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  server.expect_running();
}

// Headers the page never sends: refused with a status, not a silent close.
TEST(AppServerConnections, OddHeadersAreRefusedWithAStatus) {
  Server server(2);
  ASSERT_NE(server.port(), 0);
  const std::string self = server.self();
  const std::string origin = "http://" + self;
  const std::string body = R"({"cmd":"account_id"})";
  const std::string command_tail =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string sent;
    const char* status;
  };
  const Case cases[] = {
      {"two Hosts, the first one right",
       "GET / HTTP/1.1\r\nHost: " + self + "\r\nHost: evil.example\r\n\r\n", "400"},
      {"two Hosts, the second one right",
       "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + self + "\r\n\r\n", "400"},
      {"two Origins on a command",
       "POST /command HTTP/1.1\r\nHost: " + self + "\r\nOrigin: " + origin +
           "\r\nOrigin: http://evil.example\r\n" + command_tail,
       "400"},
      {"a header flood",
       "GET / HTTP/1.1\r\nHost: " + self + "\r\n" +
           [] {
             std::string pad;
             for (int i = 0; i < 4000; ++i)
               pad += "X-Pad-" + std::to_string(i) + ": aaaaaaaaaaaaaaaa\r\n";
             return pad;
           }() +
           "\r\n",
       "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    const auto heard = client.listen(kPatience);
    EXPECT_TRUE(heard.text.starts_with(std::string("HTTP/1.1 ") + c.status)) << heard.text;
    EXPECT_TRUE(heard.closed);
  }
  server.expect_answers();
  server.expect_running();
}

// Clients that ask for the bundle and never read it hold every place; the page's commands
// still get one, and answer.
TEST(AppServerConnections, ClientsThatDoNotReadLeaveRoomForThePage) {
  // 40 descriptors leave room for 20 connections; each of them is sent a bundle larger than
  // what the socket buffers hold (up to 4 MiB on the sending side).
  Server server(30, 40, 8 * 1024 * 1024);
  ASSERT_NE(server.port(), 0);
  const std::string get = server.head({.method = "GET", .target = "/bundle.js", .type = ""});
  std::vector<std::unique_ptr<Client>> readers_who_never_read;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 30; ++i) {
      readers_who_never_read.push_back(std::make_unique<Client>(server.port(), 4096));
      EXPECT_TRUE(readers_who_never_read.back()->send(get));
    }
    // Every one of them is being answered (or was closed to make room) before the page asks.
    for (auto& client : readers_who_never_read)
      EXPECT_TRUE(client->heard_from(kPatience));
    server.expect_answers();
  }
  server.expect_running();
}

}  // namespace
