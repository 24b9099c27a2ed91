/*
 * A single background thread does the accepting, reading, handler calls and answering, while test
 * threads look in through accessors that lock mutex_. A request passes through read_request() and
 * parse_head(), is appended to requests_, and only then goes to a copy of the handler, so a test
 * that has its reply also finds the request recorded. The constructor binds and listens before it
 * starts the thread, so port() and url() are usable at once. The destructor writes a byte to the
 * wake_ pipe, which each poll watches beside its sockets, and joins the thread.
 */
#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: it records every request and
// answers each with what the handler returns, including answers a real server would
// never give (no answer at all, a body cut short). By default one connection at a time,
// one request per connection; a server made with keep_alive answers any number of
// requests on each of its connections, several connections at once, and counts them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvalin/platform/http/client.hpp"

namespace orvalin::platform::http::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;

  // Names match without regard to ASCII case, as HTTP header names do, and the first match wins;
  // nullopt means absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const Header& h : headers) {
      if (h.name.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        same = same && lower(h.name[i]) == lower(name[i]);
      }
      if (same) return h.value;
    }
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<Header> headers;
  // Read the request, then never answer (the connection stays open until the server ends).
  bool hang = false;
  // Written as they are in place of a well-formed answer; then the connection closes.
  std::optional<std::string> raw;

  static Reply with(int status, std::string body = {}, std::vector<Header> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
  static Reply hanging() {
    Reply r;
    r.hang = true;
    return r;
  }
  static Reply raw_bytes(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
  }
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct KeepAlive {};

  explicit FakeServer(Handler handler = {}) : FakeServer(std::move(handler), false) {}
  FakeServer(KeepAlive, Handler handler = {}) : FakeServer(std::move(handler), true) {}

 private:
  FakeServer(Handler handler, bool keep_alive)
      : handler_(std::move(handler)), keep_alive_(keep_alive) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below, so servers in
    // parallel tests do not collide.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    // Started last, because the thread uses listen_fd_, wake_ and handler_ straight away.
    thread_ = std::thread([this] { keep_alive_ ? run_keep_alive() : run(); });
  }

 public:
  ~FakeServer() {
    // The byte is never read out, so wake_[0] stays readable and a stop noticed inside
    // read_request() is seen again by the accept loop's next poll.
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
    // The descriptors and hung_ are in the thread's use until it ends, so nothing is closed before
    // the join. A handler still running is waited for.
    thread_.join();
    for (int fd : hung_)
      ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Connections accepted so far (counted by a keep_alive server).
  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  RecordedRequest last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }

 private:
  // Waits for fd to become readable or the server to stop; false when stopping.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone away into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Collects bytes until the head and Content-Length bytes of body are in. Gives nullopt when the
  // server stops, or when the client closes before the request is whole. Bytes past the body are
  // dropped with the buffer, so a client must wait for an answer before it sends its next request.
  std::optional<RecordedRequest> read_request(int fd) {
    std::string buffer;
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    char chunk[4096];
    for (;;) {
      // The 4 is the length of the blank-line mark: a head of 50 bytes with a body of 10 is whole
      // at 64 bytes.
      if (header_end != std::string::npos && buffer.size() >= header_end + 4 + content_length)
        break;
      if (!wait_readable(fd)) return std::nullopt;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = buffer.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          RecordedRequest probe = parse_head(buffer.substr(0, header_end));
          if (auto cl = probe.header("content-length")) content_length = std::stoul(*cl);
        }
      }
    }
    RecordedRequest request = parse_head(buffer.substr(0, header_end));
    request.body = buffer.substr(header_end + 4, content_length);
    return request;
  }

  static RecordedRequest parse_head(const std::string& head) {
    RecordedRequest r;
    std::size_t pos = head.find("\r\n");
    const std::string first = head.substr(0, pos);
    const std::size_t s1 = first.find(' ');
    const std::size_t s2 = first.find(' ', s1 + 1);
    r.method = first.substr(0, s1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    // pos stands on the line break before the next header. The last header has no break after it,
    // since the caller cut the head there, so pos becomes npos and the loop ends after that line.
    while (pos != std::string::npos && pos + 2 <= head.size()) {
      const std::size_t start = pos + 2;
      pos = head.find("\r\n", start);
      const std::string line =
          head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      r.headers.push_back(Header{line.substr(0, colon), value});
    }
    return r;
  }

  void run() {
    for (;;) {
      if (!wait_readable(listen_fd_)) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::optional<RecordedRequest> request = read_request(fd);
      if (!request) {
        ::close(fd);
        continue;
      }
      // Copied under the lock but called outside it, so a handler may sleep or call the server's
      // accessors without blocking test threads or deadlocking.
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        handler = handler_;
      }
      const Reply reply = handler ? handler(*request) : Reply{};
      if (reply.hang) {
        // Left open and handed to hung_, so the client sees silence rather than a close while the
        // loop goes on to the next connection.
        hung_.push_back(fd);
        continue;
      }
      if (reply.raw) {
        write_all(fd, *reply.raw);
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n";
        for (const Header& h : reply.headers)
          out += h.name + ": " + h.value + "\r\n";
        out += "\r\n";
        out += reply.body;
        write_all(fd, out);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  // Serves every open connection as its requests come; a connection ends when the client
  // closes it, or after an answer with a "Connection: close" header.
  void run_keep_alive() {
    std::vector<int> open;
    for (;;) {
      // Rebuilt on each turn: slot 0 is the wake pipe, slot 1 the listener, and the clients start
      // at 2.
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int fd : open)
        fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          open.push_back(fd);
          std::lock_guard lock(mutex_);
          ++connections_;
        }
      }
      // Walks the fds snapshot, so erasing from open does not disturb the loop; a connection
      // accepted above has no slot yet and is polled on the next turn.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        if (!answer_one(fd)) {
          ::close(fd);
          std::erase(open, fd);
        }
      }
    }
    for (int fd : open)
      ::close(fd);
  }

  // One request read and answered on a kept connection; false when it is to be closed.
  bool answer_one(int fd) {
    std::optional<RecordedRequest> request = read_request(fd);
    if (!request) return false;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      handler = handler_;
    }
    const Reply reply = handler ? handler(*request) : Reply{};
    bool close = false;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const Header& h : reply.headers) {
      out += h.name + ": " + h.value + "\r\n";
      close = close || h.name == "Connection";
    }
    out += "\r\n";
    out += reply.body;
    write_all(fd, out);
    return !close;
  }

  // Guards handler_, connections_ and requests_, which both the thread and the tests touch. The
  // descriptors and port_ are set before the thread starts, and hung_ is the thread's alone until
  // the join.
  mutable std::mutex mutex_;
  Handler handler_;
  bool keep_alive_ = false;
  std::size_t connections_ = 0;
  std::vector<RecordedRequest> requests_;
  std::vector<int> hung_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace orvalin::platform::http::testing
