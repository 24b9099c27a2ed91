/*
 * Exercises the HTTP client over real loopback sockets. A typical test scripts a reply in a
 * FakeServer handler, sends a request from a client built on short_limits(), and checks the
 * result, what the server recorded, or both. Two kinds of failure are kept apart: a result that is
 * not ok() carries an error code such as Timeout, Connect or Setup, while a response whose body
 * failed is still ok() and keeps its status, with the fault in body_error.
 */
#include "orvalin/platform/http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "orvalin/platform/http/testing/fake_server.hpp"
#include "orvalin/test_support/wait.hpp"

namespace orvalin::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// Short enough that a stalled transfer ends after about a second; a test that needs another value
// changes its own copy.
ClientOptions short_limits() {
  ClientOptions o;
  o.connect_timeout = 2s;
  o.low_speed_time = 1s;
  return o;
}

TEST(HttpClient, GetCarriesHeadersAndReturnsStatusHeadersAndBody) {
  FakeServer server([](const RecordedRequest&) {
    return Reply::with(201, "hello", {{"X-Answer", "42"}});
  });
  const Client client(short_limits());
  auto r = client.get(server.url() + "/a/b", {{"x-one", "1"}, {"x-two", "-2"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->body_error);
  // The server sent "X-Answer", so this also checks that response headers are found in any case.
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(r->header("missing"), std::nullopt);

  const RecordedRequest seen = server.last_request();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/b");
  EXPECT_EQ(seen.header("x-one"), "1");
  EXPECT_EQ(seen.header("x-two"), "-2");
  EXPECT_TRUE(seen.body.empty());
}

TEST(HttpClient, PostSendsBodyAsIsWithOwnContentTypeAndNoExpect) {
  FakeServer server;
  const Client client(short_limits());
  // Large enough that libcurl would ask for "100 Continue" on its own.
  const std::string body(2u << 20, 'x');
  auto r = client.post(server.url() + "/p", {{"content-type", "application/json"}}, body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  const RecordedRequest seen = server.last_request();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("expect"), std::nullopt);
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  FakeServer server([](const RecordedRequest& r) {
    // A client that followed the redirect would get this 200 and leave a second request in the
    // server's record.
    if (r.target == "/elsewhere") return Reply::with(200, "followed");
    return Reply::with(302, "", {{"Location", "/elsewhere"}});
  });
  const Client client(short_limits());
  auto r = client.get(server.url() + "/start");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, ServerThatNeverAnswersEndsAtTheLowSpeedLimit) {
  FakeServer server([](const RecordedRequest&) { return Reply::hanging(); });
  const Client client(short_limits());
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get(server.url() + "/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpErrorCode::Timeout) << r.error().text();
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, WholeRequestTimeOutEndsALongPollFirst) {
  FakeServer server([](const RecordedRequest&) { return Reply::hanging(); });
  ClientOptions options = short_limits();
  // Far beyond the 5 s checked below, so only the 300 ms passed to get() can end the request in
  // time.
  options.low_speed_time = 30s;
  const Client client(options);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get(server.url() + "/wait", {}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, HttpErrorCode::Timeout);
  EXPECT_LT(took, 5s);
}

TEST(HttpClient, LowSpeedLimitWaitsForALongerWholeRequestTimeOut) {
  // The server answers after 1.5 s; a 1 s low-speed window alone would cut that off.
  FakeServer server([](const RecordedRequest&) {
    std::this_thread::sleep_for(1500ms);
    return Reply::with(200, "late");
  });
  const Client client(short_limits());
  // The limits bracket the answer: 1 s for low speed, the answer at 1.5 s, 4 s for the whole
  // request.
  auto r = client.get(server.url() + "/wait", {}, 4s);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "late");
}

TEST(HttpClient, ReusesItsConnectionAcrossRequestsAndCopies) {
  FakeServer server(FakeServer::KeepAlive{}, [](const RecordedRequest& r) {
    // The server may end a connection; the next request then opens another.
    if (r.target == "/last") return Reply::with(200, r.target, {{"Connection", "close"}});
    return Reply::with(200, r.target);
  });
  const Client client(short_limits());
  const Client copy = client;
  const Client other(short_limits());
  struct Step {
    const Client* by;
    std::string target;
    std::size_t connections_after;
  };
  // The first four requests share connection 1, the copy's included, and "/last" makes the server
  // close it. "/d" then opens connection 2, the separately built client opens 3 for "/e", and "/f"
  // goes back to the connection the copy opened, so the count stays 3.
  const Step steps[] = {
      {&client, "/a", 1}, {&client, "/b", 1}, {&copy, "/c", 1},   {&client, "/last", 1},
      {&copy, "/d", 2},   {&other, "/e", 3},  {&client, "/f", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    auto r = step.by->post(server.url() + step.target, {}, "body");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, step.target);
    EXPECT_EQ(server.connection_count(), step.connections_after);
  }
}

TEST(HttpClient, ThreadsShareOneClient) {
  FakeServer server(FakeServer::KeepAlive{},
                    [](const RecordedRequest& r) { return Reply::with(200, r.body); });
  const Client client(short_limits());
  constexpr int kThreads = 4, kEach = 10;
  // Each thread adds only to its own element, so no lock is needed; the jthreads join at the end
  // of the block, before the counts are read.
  std::vector<int> right(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each body is unique, for example "2/7", so an answer handed to the wrong thread fails
          // the comparison.
          const std::string body = std::to_string(t) + "/" + std::to_string(i);
          auto r = client.post(server.url() + "/echo", {}, body);
          if (r.ok() && r->body == body) ++right[t];
        }
      });
  }
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(right[t], kEach) << "thread " << t;
  // No more connections than requests at once.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kThreads));
}

TEST(HttpClient, BodyFailuresKeepTheStatus) {
  struct Case {
    const char* name;
    Reply reply;
    HttpErrorCode code;
  };
  // Both replies deliver a 200 before the body fails: 2000 bytes pass the cap of 1000 set below,
  // and the raw reply closes after 10 of its promised 100 bytes, well under that cap.
  const std::vector<Case> cases = {
      {"over the cap", Reply::with(200, std::string(2000, 'a')), HttpErrorCode::BodyTooLarge},
      {"cut short", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b"),
       HttpErrorCode::Transfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server([&c](const RecordedRequest&) { return c.reply; });
    ClientOptions options = short_limits();
    options.max_body_bytes = 1000;
    auto r = Client(options).get(server.url() + "/");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body_error->code, c.code);
  }
}

TEST(HttpClient, NoAnswerIsAnError) {
  int port = 0;
  {
    // Lives only for this block: its destructor closes the listening socket, which leaves a port
    // number that refuses connections.
    FakeServer closed;
    port = closed.port();
  }
  const Client client(short_limits());
  auto refused = client.get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, HttpErrorCode::Connect);
  EXPECT_FALSE(refused.error().text().empty());

  FakeServer garbage(
      [](const RecordedRequest&) { return Reply::raw_bytes("not http at all\r\n\r\n"); });
  EXPECT_FALSE(client.get(garbage.url() + "/").ok());

  FakeServer silent([](const RecordedRequest&) { return Reply::raw_bytes(""); });
  EXPECT_FALSE(client.get(silent.url() + "/").ok());
}

// A relay that takes a request on a kept connection and dies before it answers: libcurl
// tries once more on a new connection, which is refused. The request may have been served,
// so the failure must not read as one that never reached the server.
TEST(HttpClient, ARequestLostOnAKeptConnectionIsNotTakenForOneNeverSent) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/poll";
  std::jthread relay([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string in;
    // Reads up to the blank line that ends a GET's head and cuts that request out of in, keeping
    // whatever follows. Searching before each read avoids blocking on a request already there.
    const auto read_request = [&] {
      char buf[4096];
      for (ssize_t n;
           in.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
        in.append(buf, static_cast<std::size_t>(n));
      in.erase(0, in.find("\r\n\r\n") + 4);
    };
    read_request();
    // Content-Length tells the client where the answer ends without a close, so it can keep the
    // connection for the second get().
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!::write(fd, kAnswer.data(), kAnswer.size());
    // Waits for the second request on the same connection, so that the closes below come after it
    // was taken.
    read_request();
    // Gone before answering: nothing listens any more either.
    ::close(listener);
    ::close(fd);
  });
  const Client client(short_limits());
  auto first = client.get(url);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto lost = client.get(url);
  ASSERT_FALSE(lost.ok());
  // Either code would tell a caller that nothing was sent, and so that sending again cannot repeat
  // the request.
  EXPECT_NE(lost.error().code, HttpErrorCode::Connect) << lost.error().text();
  EXPECT_NE(lost.error().code, HttpErrorCode::Setup) << lost.error().text();
}

TEST(HttpClient, RefusesRequestsItMustNotSend) {
  FakeServer server;
  const Client client(short_limits());
  // A line break in a value or name would start a header line of its own, and a colon in a name
  // would move the point where name and value split.
  for (const Header& bad : std::vector<Header>{
           {"x-a", "1\r\nx-injected: 2"}, {"x-a\nb", "1"}, {"", "1"}, {"x:a", "1"}}) {
    auto r = client.get(server.url() + "/", {bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, HttpErrorCode::Setup);
  }
  auto file = client.get("file:///etc/hostname");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().code, HttpErrorCode::Setup);
  // Shows that the refusals came before any request reached the server.
  EXPECT_EQ(server.request_count(), 0u);
}

// Ending requests cannot be undone, so it is tried in a child process of its own: a long
// poll under way ends (not at its time-out) and a later request never leaves.
[[noreturn]] void end_requests_under_a_long_poll() {
  FakeServer server([](const RecordedRequest&) { return Reply::hanging(); });
  ClientOptions options = short_limits();
  // This and the whole-request limit below are 600 s, so an early end points to end_all_requests()
  // and not to a time-out.
  options.low_speed_time = 600s;
  const Client client(options);
  Result<Response, HttpError> held = Err(HttpError{});
  std::thread poll([&] { held = client.get(server.url() + "/wait", {}, 600s); });
  // Waits until the server has recorded the request, so that the call below meets a poll under
  // way, not one yet to start.
  const bool arrived = test_support::eventually([&] { return server.request_count() == 1; });
  end_all_requests();
  poll.join();
  const auto later = client.get(server.url() + "/later");
  const bool ok = arrived && !held.ok() && held.error().code == HttpErrorCode::Transfer &&
                  !later.ok() && server.request_count() == 1;
  std::fprintf(stderr, "%s\n", held.ok() ? "answered" : held.error().text().c_str());
  // Leaves at once without running destructors or exit handlers; the status carries the verdict to
  // the parent.
  std::_Exit(ok ? 0 : 1);
}

TEST(HttpClientDeathTest, EndingAllRequestsEndsALongPollAndRefusesLaterOnes) {
  // This style runs the test binary afresh for the child instead of carrying on from a bare fork,
  // which copies only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_requests_under_a_long_poll(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvalin::platform::http
