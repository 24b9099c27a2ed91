#include "orvalin/relay/server.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "work_lines.hpp"

namespace orvalin::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Long polls waiting per route. A waiter is a callback that posts the wake-up to its own
// connection's strand; the connection removes itself when it answers.
class WaitRegistry {
 public:
  using Wake = std::function<void()>;
  struct Handle {
    AccountId route;
    std::list<Wake>::iterator it;
  };

  Handle add(const AccountId& route, Wake wake) {
    std::lock_guard lock(mu_);
    auto& list = waiters_[route];
    list.push_back(std::move(wake));
    return {route, std::prev(list.end())};
  }

  void remove(const Handle& h) {
    std::lock_guard lock(mu_);
    auto found = waiters_.find(h.route);
    if (found == waiters_.end()) return;
    found->second.erase(h.it);
    if (found->second.empty()) waiters_.erase(found);
  }

  void notify(const AccountId& route) {
    std::lock_guard lock(mu_);
    auto found = waiters_.find(route);
    if (found == waiters_.end()) return;
    for (auto& wake : found->second)
      wake();
  }

 private:
  std::mutex mu_;
  std::unordered_map<AccountId, std::list<Wake>, AccountHash> waiters_;
};

// What each client address holds: connections and bytes of bodies being received.
class AddressTable {
 public:
  AddressTable(const ServerOptions& o)
      : max_connections_(o.max_connections_per_address),
        body_total_max_(o.body_budget_bytes),
        body_address_max_(o.body_budget_per_address_bytes) {}

  bool add_connection(const std::string& key) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    if (e.connections >= max_connections_) {
      drop_if_unused(key, e);
      return false;
    }
    ++e.connections;
    return true;
  }
  void remove_connection(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    --it->second.connections;
    drop_if_unused(key, it->second);
  }
  bool charge_body(const std::string& key, std::size_t n) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (n > body_total_max_ - body_total_ || n > body_address_max_ - it->second.body) return false;
    body_total_ += n;
    it->second.body += n;
    return true;
  }
  void release_body(const std::string& key, std::size_t n) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    body_total_ -= n;
    it->second.body -= n;
  }

 private:
  struct Entry {
    std::size_t connections = 0;
    std::size_t body = 0;
  };
  void drop_if_unused(const std::string& key, const Entry& e) {
    if (e.connections == 0 && e.body == 0) entries_.erase(key);
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t max_connections_;
  std::size_t body_total_max_;
  std::size_t body_address_max_;
  std::size_t body_total_ = 0;
};

// Answers counted per endpoint and status, written to the log now and then: a line per
// request would give each request's time, and neighbouring lines would link people.
class AnswerTally {
 public:
  void add(std::string_view method, std::string_view endpoint, unsigned status) {
    std::string key(method);
    key += ' ';
    key += endpoint;
    key += ' ';
    key += std::to_string(status);
    std::lock_guard lock(mu_);
    ++counts_[key];
  }
  std::string take_text() {
    std::map<std::string, std::uint64_t> counts;
    {
      std::lock_guard lock(mu_);
      counts.swap(counts_);
    }
    std::string out;
    for (const auto& [key, n] : counts) {
      if (!out.empty()) out += ", ";
      out += key;
      out += " x";
      out += std::to_string(n);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
};

struct Shared {
  Shared(Service& s, const ServerOptions& o)
      : service(s),
        options(o),
        addresses(o),
        workers(o.workers),
        // An eighth of the workers for one address still gives each commit a full batch;
        // a quarter of that share for its polls once they find nothing.
        lines(workers, std::max<std::size_t>(1, o.workers / 8),
              std::max<std::size_t>(1, o.workers / 32)) {}
  Service& service;
  const ServerOptions& options;
  WaitRegistry waits;
  std::atomic<std::size_t> connections{0};
  AddressTable addresses;
  AnswerTally answers;
  asio::thread_pool workers;
  WorkLines lines;
  // The relay's own timers (purge, checkpoint) run here, so they never wait behind requests.
  asio::thread_pool upkeep{2};
};

// The key an address is counted under: IPv4 as it is, IPv6 by its /64.
std::string address_key(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return addr.to_string();
}

void write_log(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_counts(Shared& shared) {
  const std::string answers = shared.answers.take_text();
  const std::string refused = shared.service.refusals().take_text();
  if (!answers.empty()) write_log("orvalin-relay: answers " + answers + "\n");
  if (!refused.empty()) write_log("orvalin-relay: refused " + refused + "\n");
}

// A body held as its bytes arrive, each growth charged to the sender's budget; the length
// a client announces reserves nothing.
struct BudgetBody {
  struct value_type {
    std::string text;
    // Allows `extra` more bytes of memory, or refuses them.
    std::function<bool(std::size_t extra)> grow;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) announced_ = static_cast<std::size_t>(*length);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      std::string& s = body_.text;
      const std::size_t need = s.size() + n;
      if (need > s.capacity()) {
        std::size_t cap = std::max(need, s.capacity() * 2);
        if (announced_ >= need) cap = std::min(cap, announced_);
        if (body_.grow && !body_.grow(cap - s.capacity())) {
          ec = asio::error::no_buffer_space;
          return 0;
        }
        s.reserve(cap);
      }
      for (const auto b : beast::buffers_range_ref(buffers))
        s.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::size_t announced_ = 0;
  };
};

const char* method_text(http::verb v) {
  switch (v) {
    case http::verb::get:
      return "GET";
    case http::verb::post:
      return "POST";
    default:
      return "OTHER";
  }
}

// The path as it may appear in the log: pairing codes are bearer secrets for their ten
// minutes, so they are masked; anything odd is replaced, and the length is bounded.
std::string loggable_path(std::string_view target) {
  constexpr std::string_view kPairFetch = "/pair/fetch/";
  if (target.starts_with(kPairFetch)) return std::string(kPairFetch) + "*";
  std::string out;
  for (char c : target.substr(0, 160))
    out.push_back(c > 0x20 && c < 0x7f ? c : '?');
  if (target.size() > 160) out += "...";
  return out;
}

// Only with --log-requests, for debugging.
void log_request_line(std::string_view method, std::string_view path, unsigned status,
                      std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string line = "orvalin-relay: ";
  line += method;
  line += ' ';
  line += path;
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += std::to_string(ms);
  line += "ms\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

using BodyRequest = http::request<BudgetBody>;

std::optional<std::string_view> single_header(const BodyRequest& req, std::string_view name) {
  // A repeated proof header is ambiguous; it counts as missing.
  if (req.count(beast::string_view(name.data(), name.size())) != 1) return std::nullopt;
  const auto v = req[beast::string_view(name.data(), name.size())];
  return std::string_view(v.data(), v.size());
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, Shared& shared, std::string client)
      : stream_(std::move(stream)),
        shared_(shared),
        client_(std::move(client)),
        wait_timer_(stream_.get_executor()) {}

  ~Session() {
    if (wait_handle_) shared_.waits.remove(*wait_handle_);
    release_body();
    shared_.addresses.remove_connection(client_);
    shared_.connections.fetch_sub(1);
  }

  void start() {
    if constexpr (kTls) {
      beast::get_lowest_layer(stream_).expires_after(shared_.options.idle_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->read_header();
                              });
    } else {
      read_header();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
  static constexpr std::size_t kMaxDrain = 8 * 1024 * 1024;

  void read_header() {
    method_ = "?";
    endpoint_ = "?";
    path_ = "?";
    parser_.reset();
    release_body();
    parser_.emplace();
    parser_->body_limit(shared_.options.max_body_bytes);
    parser_->header_limit(static_cast<std::uint32_t>(shared_.options.max_header_bytes));
    parser_->get().body().grow = [this](std::size_t extra) {
      if (!shared_.addresses.charge_body(client_, extra)) return false;
      charged_ += extra;
      return true;
    };
    beast::get_lowest_layer(stream_).expires_after(shared_.options.idle_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void release_body() {
    if (charged_ == 0) return;
    shared_.addresses.release_body(client_, charged_);
    charged_ = 0;
  }

  void on_header(error_code ec) {
    if (ec) return read_failed(ec);
    started_ = std::chrono::steady_clock::now();
    const auto& req = parser_->get();
    method_ = method_text(req.method());
    const std::string_view target(req.target().data(), req.target().size());
    endpoint_ = endpoint_of(target);
    if (shared_.options.log_requests) path_ = loggable_path(target);
    const auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      // Clients hold back a large body until told to go on; without this they stall.
      continue_.emplace(http::status::continue_, req.version());
      http::async_write(stream_, *continue_,
                        [self = this->shared_from_this()](error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->read_failed(ec);
                       self->handle();
                     });
  }

  void read_failed(error_code ec) {
    if (parser_ && parser_->is_header_done() && endpoint_ == "?") {
      const auto& req = parser_->get();
      method_ = method_text(req.method());
      endpoint_ = endpoint_of(std::string_view(req.target().data(), req.target().size()));
    }
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      drain_ = true;
      return send_refusal(Reason::BodyTooLarge);
    }
    if (ec == asio::error::no_buffer_space) {
      // Too many bodies are arriving at once from this address, or from everyone.
      shared_.service.refusals().add(Refusal::BodyBudget);
      keep_alive_ = false;
      drain_ = true;
      release_body();
      // A submit that meets the budget is kept by its client and handed over again.
      if (endpoint_ == "/relay/submit")
        return send_json(status_of(Pending::Busy), pending_body(Pending::Busy));
      return send_refusal(Reason::Busy);
    }
    if (ec == http::error::header_limit) {
      keep_alive_ = false;
      drain_ = true;
      return send_refusal(Reason::HeadersTooLarge);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec.category() == beast::http::make_error_code(http::error::bad_target).category()) {
      keep_alive_ = false;
      drain_ = true;
      return send_refusal(Reason::BadRequest);
    }
    close();
  }

  void handle() {
    const auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    request_.method = req.method() == http::verb::get    ? Method::Get
                      : req.method() == http::verb::post ? Method::Post
                                                         : Method::Other;
    request_.target = std::string_view(req.target().data(), req.target().size());
    request_.identity_pub = single_header(req, kIdentityPubHeader);
    request_.pop_timestamp = single_header(req, kPopTimestampHeader);
    request_.route_pop = single_header(req, kRoutePopHeader);
    request_.body = req.body().text;
    request_.client = client_;
    woken_ = false;
    // Storage and signature checks block; they run on the workers, never on the I/O threads.
    // A poll's worker says whether it found nothing to send.
    if (request_.method == Method::Get && endpoint_ == "/relay/poll")
      return shared_.lines.add_poll(client_,
                                    [self = this->shared_from_this()] { return self->work(); });
    shared_.lines.add(client_, [self = this->shared_from_this()] { self->work(); });
  }

  // On a worker thread; the session is touched by nothing else meanwhile. Whether the
  // answer carries nothing to send.
  bool work() {
    Response res = shared_.service.handle(request_);
    // An answer is begun from here: handing it back to an I/O thread first would cost every
    // request one more thread switch and a wait in that thread's queue. Only the write's
    // completion runs on the connection's strand.
    if (!res.wait_route) {
      const bool nothing = res.status != 200;
      answer(std::move(res));
      return nothing;
    }
    // Registered before the queue is checked, so a submit in between still wakes us.
    auto ex = stream_.get_executor();
    std::weak_ptr<Session> weak = this->shared_from_this();
    wait_handle_ = shared_.waits.add(*res.wait_route, [ex, weak] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->wake();
      });
    });
    const bool pending = shared_.service.has_pending(*res.wait_route);
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), pending] { self->waited(pending); });
    return false;
  }

  // The body has been read; its memory goes back to the budget now.
  void drop_body() {
    parser_->get().body().text = std::string();
    release_body();
  }

  void answer(Response res) {
    drop_body();
    send_json(res.status, std::move(res.body));
  }

  // A long poll, on the strand: answered at once if something is queued, else held.
  void waited(bool pending) {
    drop_body();
    waiting_ = true;
    if (pending || woken_) {
      woken_ = true;
      return finish_wait();
    }
    wait_timer_.expires_after(shared_.options.long_poll_max);
    wait_timer_.async_wait([self = this->shared_from_this()](error_code) { self->finish_wait(); });
    watch_peer();
  }

  // A client that gives up on a long poll closes its end; notice it now, not when the
  // wait would end, so abandoned waits do not hold connections.
  void watch_peer() {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (ec || !self->waiting_) return;
      auto& sock = beast::get_lowest_layer(self->stream_).socket();
      pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        self->abandoned_ = true;
        self->wait_timer_.cancel();
      }
      // Anything else is bytes the client sent early; it is read after the answer.
    });
  }

  void wake() {
    woken_ = true;
    if (waiting_) wait_timer_.cancel();
  }

  void finish_wait() {
    if (!waiting_) return;
    waiting_ = false;
    shared_.waits.remove(*wait_handle_);
    wait_handle_.reset();
    if (abandoned_) {
      shared_.answers.add(method_, endpoint_, 499);
      return close();
    }
    if (woken_) return send_json(200, "{}");
    send_json(204, "");
  }

  void send_refusal(Reason reason) { send_json(status_of(reason), refusal_body(reason)); }

  void send_json(unsigned status, std::string body) {
    shared_.answers.add(method_, endpoint_, status);
    if (shared_.options.log_requests)
      log_request_line(method_, path_, status, std::chrono::steady_clock::now() - started_);
    res_.emplace();
    res_->result(status);
    res_->version(parser_ ? parser_->get().version() : 11);
    if (!body.empty()) res_->set(http::field::content_type, "application/json");
    res_->set(http::field::cache_control, "no-store");
    res_->body() = std::move(body);
    res_->keep_alive(keep_alive_);
    res_->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(shared_.options.idle_timeout);
    http::async_write(stream_, *res_,
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        if (!ec && self->drain_) return self->drain();
                        if (ec || !self->keep_alive_) return self->close();
                        self->res_.reset();
                        self->read_header();
                      });
  }

  // The client may still be sending what was refused. Closing with unread data would
  // reset the connection, and the reset can destroy the answer before the client reads
  // it, so read and discard until the client closes, for a bounded time and amount.
  void drain() {
    if (!scratch_) {
      scratch_ = std::make_unique<std::array<char, 16384>>();
      if constexpr (!kTls) {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    }
    stream_.async_read_some(asio::buffer(*scratch_),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrain) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if constexpr (kTls) {
      if (abandoned_) {
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
        return;
      }
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {
        error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.socket().close(ignored);
    }
  }

  Stream stream_;
  Shared& shared_;
  std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<BudgetBody>> parser_;
  std::size_t charged_ = 0;
  Request request_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;
  bool keep_alive_ = false;
  bool drain_ = false;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  std::size_t drained_ = 0;
  asio::steady_timer wait_timer_;
  std::optional<WaitRegistry::Handle> wait_handle_;
  bool waiting_ = false;
  bool woken_ = false;
  bool abandoned_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string_view method_ = "?";
  std::string_view endpoint_ = "?";
  std::string path_ = "?";
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, Shared& shared, ssl::context* tls)
      : ioc_(ioc),
        acceptor_(asio::make_strand(ioc)),
        retry_(acceptor_.get_executor()),
        shared_(shared),
        tls_(tls) {}

  Result<tcp::endpoint, std::string> open(const tcp::endpoint& at) {
    error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return Err{"cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) +
                 ": " + ec.message()};
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return Err{"cannot read the bound address: " + ec.message()};
    return local;
  }

  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             self->on_accept(ec, std::move(socket));
                           });
  }

  void stop() {
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      std::string client = peer_ec ? std::string("?") : address_key(peer.address());
      if (shared_.connections.fetch_add(1) >= shared_.options.max_connections) {
        shared_.connections.fetch_sub(1);
        shared_.service.refusals().add(Refusal::ConnectionsTotal);
        error_code ignored;
        socket.close(ignored);
      } else if (!shared_.addresses.add_connection(client)) {
        shared_.connections.fetch_sub(1);
        shared_.service.refusals().add(Refusal::ConnectionsPerAddress);
        error_code ignored;
        socket.close(ignored);
      } else {
        // Answers are small and written in pieces (TLS records, headers, body); without
        // this, Nagle's algorithm meets the client's delayed ACK and adds ~40 ms a request.
        error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        if (tls_ != nullptr) {
          std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
              beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls_), shared_,
              std::move(client))
              ->start();
        } else {
          std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                       shared_, std::move(client))
              ->start();
        }
      }
    }
    if (!ec) return accept();
    // Running out of descriptors and the like passes; retry shortly instead of spinning.
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([self = shared_from_this()](error_code wec) {
      if (!wec) self->accept();
    });
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Shared& shared_;
  ssl::context* tls_;
};

Result<asio::ip::address, std::string> parse_host(std::string host) {
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Err{"not a numeric address: " + host};
  return addr;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Runs `task` on the workers now and then every `every`, until the timer is cancelled.
void every(const std::shared_ptr<asio::steady_timer>& timer, Shared& shared,
           std::chrono::seconds period, std::function<void()> task) {
  timer->expires_after(period);
  timer->async_wait([timer, &shared, period, task = std::move(task)](error_code ec) mutable {
    if (ec) return;
    asio::post(shared.upkeep, task);
    every(timer, shared, period, std::move(task));
  });
}

// TLS 1.2 only with forward secrecy and AEAD; TLS 1.3 keeps OpenSSL's suites, all AEAD.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<void, std::string> serve(Service& service, const ServerOptions& options) {
  auto addr = parse_host(options.host);
  if (!addr.ok()) return Err{addr.error()};
  const bool tls = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (tls && (options.tls_cert_file.empty() || options.tls_key_file.empty()))
    return Err{std::string("--tls-cert and --tls-key go together")};
  if (!tls && !addr->is_loopback())
    return Err{"refusing to serve plain HTTP on " + addr->to_string() +
               ", which is not a loopback address; give --tls-cert and --tls-key"};

  try {
    std::optional<ssl::context> tls_ctx;
    if (tls) {
      tls_ctx.emplace(ssl::context::tls_server);
      error_code ec;
      tls_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                           ec);
      if (!ec && SSL_CTX_set_cipher_list(tls_ctx->native_handle(), kTls12Ciphers) != 1)
        return Err{std::string("cannot set the TLS 1.2 cipher list")};
      SSL_CTX_set_options(tls_ctx->native_handle(),
                          SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
      if (!ec) tls_ctx->use_certificate_chain_file(options.tls_cert_file, ec);
      if (ec)
        return Err{"cannot load the certificate " + options.tls_cert_file + ": " + ec.message()};
      tls_ctx->use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
      if (ec) return Err{"cannot load the key " + options.tls_key_file + ": " + ec.message()};
      if (SSL_CTX_check_private_key(tls_ctx->native_handle()) != 1)
        return Err{std::string("the TLS key does not match the certificate")};
    }

    // Declared before the io_context: connections still queued in it when it is destroyed
    // unregister from here.
    Shared shared(service, options);
    asio::io_context ioc(static_cast<int>(options.threads));
    service.set_on_queued([&shared](const AccountId& route) { shared.waits.notify(route); });

    auto listener = std::make_shared<Listener>(ioc, shared, tls_ctx ? &*tls_ctx : nullptr);
    auto bound = listener->open(tcp::endpoint(*addr, options.port));
    if (!bound.ok()) return Err{bound.error()};
    listener->accept();

    asio::post(shared.upkeep, [&service] { service.purge(); });
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    auto periodic = [&](std::chrono::seconds period, std::function<void()> task) {
      timers.push_back(std::make_shared<asio::steady_timer>(ioc));
      every(timers.back(), shared, period, std::move(task));
    };
    periodic(options.purge_interval, [&service] { service.purge(); });
    periodic(options.checkpoint_interval, [&service] { service.checkpoint(); });
    periodic(options.stats_interval, [&shared] { log_counts(shared); });

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](error_code, int) {
      listener->stop();
      for (auto& t : timers)
        t->cancel();
      ioc.stop();
    });

    std::string line = "listening on " + endpoint_text(*bound) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    // A handler that throws (out of memory, say) costs its connection, not the server.
    auto run = [&ioc] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::string msg = std::string("orvalin-relay: handler failed: ") + e.what() + "\n";
          std::fwrite(msg.data(), 1, msg.size(), stderr);
        }
      }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < options.threads; ++i)
      pool.emplace_back(run);
    run();
    for (auto& t : pool)
      t.join();
    shared.workers.join();
    shared.upkeep.join();
    service.checkpoint();
    log_counts(shared);
    service.set_on_queued(nullptr);
    std::fputs("orvalin-relay: stopped\n", stderr);
    return {};
  } catch (const std::exception& e) {
    return Err{std::string("server failure: ") + e.what()};
  }
}

}  // namespace orvalin::relay
