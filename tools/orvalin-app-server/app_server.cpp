#include "app_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "bridge.hpp"
#include "orvalin/client/transport.hpp"
#include "request_rules.hpp"

namespace orvalin::tools::app_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
namespace tp = client::transport;

// Connections held at once, whatever the descriptor limit allows.
constexpr std::size_t kMaxConnections = 512;
// Descriptors kept free of connections: the relay's, the account's files, an asset being
// read, the process's own.
constexpr std::size_t kReservedDescriptors = 64;
// Every request may hold this much body of its own; beyond it, bodies share one budget,
// so stalled large bodies cannot take the memory, nor keep the page's small commands out.
// When a body does not fit, the one that has been arriving longest is closed to make room:
// bodies come over the loopback in milliseconds, so the longest is the one that stalls,
// and refusing the newcomer instead would let a few stalled bodies refuse everyone.
constexpr std::size_t kFreeBodyBytes = 64 * 1024;
constexpr std::size_t kBodyBudgetBytes = 64 * 1024 * 1024;
// A body arrives within this, whatever the idle time-out: the whole of the largest takes
// a fraction of it over the loopback.
constexpr auto kMaxBodyTime = std::chrono::seconds(5);
// What is read and thrown away after a refusal, so that closing does not reset the
// connection before the client has read the answer.
constexpr std::size_t kMaxDrainBytes = kMaxBodyBytes;
// The page's requests carry a few hundred bytes of header.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);

std::unique_ptr<tp::Transport> make_transport(const Options& options) {
  tp::RelayTransportOptions transport_options;
  transport_options.http.test_ca_file = options.ca_file;
  return std::make_unique<tp::RelayTransport>(options.relay, std::move(transport_options));
}

http::response<http::string_body> text_response(unsigned status, std::string body, unsigned version,
                                                bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The built files, each read once and shared by every answer that sends it, so that many
// clients fetching the bundle neither hold the I/O thread on reads nor take a copy each. A
// file is read again when its size or time changes (the page is rebuilt in place during
// development). Only files under the dist that were asked for are kept.
class AssetCache {
 public:
  std::shared_ptr<const std::string> get(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return nullptr;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return nullptr;
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec) return nullptr;
    Entry& entry = entries_[file.string()];
    if (entry.bytes && entry.size == size && entry.time == time) return entry.bytes;
    std::ifstream in(file, std::ios::binary);
    auto bytes = std::make_shared<std::string>(size, '\0');
    if (!in || !in.read(bytes->data(), static_cast<std::streamsize>(size)) ||
        in.peek() != std::char_traits<char>::eof()) {
      // Changed while being read: asked again, it is read again.
      entries_.erase(file.string());
      return nullptr;
    }
    entry = {size, time, std::move(bytes)};
    return entry.bytes;
  }

 private:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    std::shared_ptr<const std::string> bytes;
  };
  std::unordered_map<std::string, Entry> entries_;
};

template <class Body>
void add_security_headers(http::response<Body>& res) {
  res.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

using Request = http::request<http::string_body>;

// What a connection serves, fixed when the server starts.
struct Site {
  Account& account;
  std::filesystem::path dist;
  bool bridge;
  std::string self;
};

// A HEAD request gets the headers of the GET, without the body.
void strip_body_for_head(const Request& req, http::response<http::string_body>& res) {
  if (req.method() != http::verb::head) return;
  const auto length = res.body().size();
  res.body().clear();
  res.content_length(length);
}

http::response<http::string_body> bridge_response(const Request& req, std::string_view path) {
  BridgeAnswer found = bridge_answer(path.substr(kBridgePath.size()));
  if (found.status != 200)
    return text_response(found.status, std::move(found.body), req.version(), req.keep_alive());
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  add_security_headers(res);
  res.body() = std::move(found.body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  strip_body_for_head(req, res);
  return res;
}

std::string_view view(beast::string_view v) {
  return {v.data(), v.size()};
}

// Decided from the headers alone, before any of the body is read.
Verdict check_head(const Site& site, const Request& req) {
  // Where one copy would be checked and another believed, neither is.
  for (const http::field f : {http::field::host, http::field::origin}) {
    if (req.count(f) > 1)
      return {std::nullopt, {400, "the " + std::string(http::to_string(f)) + " is given twice"}};
  }
  const auto field = [&](http::field f) {
    const auto it = req.find(f);
    return it == req.end() ? std::string_view{} : view(it->value());
  };
  std::optional<std::string_view> origin;
  if (const auto it = req.find(http::field::origin); it != req.end()) origin = view(it->value());
  const RequestHead head{view(req.method_string()), view(req.target()), field(http::field::host),
                         origin, field(http::field::content_type)};
  return check_request(head, site.self, site.bridge);
}

http::response<http::string_body> command_response(std::string answer, unsigned version,
                                                   bool keep_alive) {
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  add_security_headers(res);
  res.body() = std::move(answer);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

using AssetResponse = http::response<http::span_body<const char>>;

// The answer to an asset request that the rules let through; its body points into `bytes`.
AssetResponse asset_response(const Request& req, const std::filesystem::path& file,
                             const std::string& bytes) {
  AssetResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, std::string(content_type_for(file)));
  // The page is rebuilt in place during development; hashed assets never change.
  res.set(http::field::cache_control,
          file.filename() == "index.html" ? "no-cache" : "max-age=3600");
  add_security_headers(res);
  // A HEAD request gets the headers of the GET, without the body.
  if (req.method() != http::verb::head) res.body() = {bytes.data(), bytes.size()};
  res.content_length(bytes.size());
  res.keep_alive(req.keep_alive());
  return res;
}

class Connection;

// What the connections share, touched on the I/O thread only. A connection that waits for
// its client (for the next request, for the rest of one, or to take an answer) is in
// `waiting`, the longest first: when every place is taken, a new connection closes the one
// that has waited longest, so connections that hold a place and send or read nothing
// cannot keep the page out.
struct Hub {
  Hub(const Site& s, std::chrono::milliseconds t, std::size_t cap)
      : site(s), timeout(t), max_connections(cap) {}
  const Site& site;
  const std::chrono::milliseconds timeout;
  const std::size_t max_connections;
  std::size_t open = 0;
  std::size_t body_budget_left = kBodyBudgetBytes;
  std::list<Connection*> waiting;
  // Connections whose bodies hold some of the budget, the longest first.
  std::list<Connection*> bodies;
  AssetCache assets;
  // The controller's commands, one at a time in the order they arrived, off the I/O thread
  // so that a slow one (a poll of the relay, say) does not hold up the page's assets.
  asio::thread_pool commands{1};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) { ++hub_.open; }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() { read_header(); }

  // Makes room for a new connection.
  void evict() { close(); }

 private:
  void read_header() {
    release_body();
    parser_.emplace();
    // The body's size is judged from the headers, after the rules. (Boost 1.74 compares a
    // length with an absent limit as over it, so "no limit" is the largest number.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(kMaxHeaderBytes);
    set_waiting(true);
    stream_.expires_after(hub_.timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) return refuse(431, "the request header is too large\n");
    // Timed out, closed by the client, or not HTTP.
    if (ec) return close();
    const Verdict verdict = check_head(hub_.site, parser_->get());
    if (!verdict.route) return refuse(verdict.refusal.status, verdict.refusal.reason + "\n");
    route_ = *verdict.route;
    if (parser_->is_done()) return handle();
    // Nothing but a command has a use for a body, so none is read or paid for.
    if (route_ != Route::Command) return refuse(400, "only a command takes a body\n");
    const auto announced = parser_->content_length();
    if (announced && *announced > kMaxBodyBytes)
      return refuse(413, "the request body is too large\n");
    // The body's memory is taken as announced; a chunked one may grow to the limit.
    const std::size_t need = announced ? static_cast<std::size_t>(*announced) : kMaxBodyBytes;
    const std::size_t charge = need > kFreeBodyBytes ? need - kFreeBodyBytes : 0;
    // The budget is larger than any one body, so closing the longest makes room in the end.
    while (charge > hub_.body_budget_left && !hub_.bodies.empty())
      hub_.bodies.front()->evict();
    if (charge > hub_.body_budget_left)
      return refuse(503, "too many request bodies are arriving at once; try again\n");
    hub_.body_budget_left -= charge;
    charged_ = charge;
    if (charge > 0) set_arriving(true);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(std::min<std::chrono::milliseconds>(hub_.timeout, kMaxBodyTime));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) return refuse(413, "the request body is too large\n");
    if (ec) return close();
    handle();
  }

  void handle() {
    set_waiting(false);
    // Whole now: what its command holds is not given up for another body.
    set_arriving(false);
    if (route_ != Route::Command) return serve_read();
    // Its memory stays charged until the command is done with it.
    asio::post(hub_.commands, [self = shared_from_this(),
                               body = std::move(parser_->get().body())]() mutable {
      std::optional<std::string> answer;
      try {
        answer = self->hub_.site.account.command(body);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "orvalin-app-server: command failed: %s\n", e.what());
      }
      body = std::string();
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->answered(std::move(answer));
      });
    });
  }

  void serve_read() {
    const Request& req = parser_->get();
    const std::string_view target = view(req.target());
    if (route_ == Route::Bridge)
      return write(bridge_response(req, target.substr(0, target.find_first_of("?#"))));
    const auto file = asset_path(hub_.site.dist, target);
    std::shared_ptr<const std::string> bytes = file ? hub_.assets.get(*file) : nullptr;
    if (!bytes) return write(text_response(404, "not found\n", req.version(), req.keep_alive()));
    AssetResponse res = asset_response(req, *file, *bytes);
    write(std::move(res), std::move(bytes));
  }

  void answered(std::optional<std::string> answer) {
    release_body();
    if (closed_) return;
    const auto& req = parser_->get();
    if (!answer) return write(text_response(500, "the command failed\n", req.version(), false));
    write(command_response(std::move(*answer), req.version(), req.keep_alive()));
  }

  // Answers without reading the rest of the request, then closes.
  void refuse(unsigned status, std::string reason) {
    draining_ = true;
    release_body();
    write(text_response(status, std::move(reason), parser_->get().version(), false));
  }

  // A client that does not take its answer holds a place like one that sends nothing, so
  // it may be closed to make room.
  // `keep` holds what the body points into until the write is done.
  template <class Body>
  void write(http::response<Body> res, std::shared_ptr<const void> keep = nullptr) {
    auto held = std::make_shared<http::response<Body>>(std::move(res));
    set_waiting(true);
    stream_.expires_after(hub_.timeout);
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held, keep = std::move(keep)](
                          error_code ec, std::size_t) { self->written(ec, held->keep_alive()); });
  }

  void written(error_code ec, bool keep_alive) {
    if (closed_) return;
    if (ec) return close();
    if (draining_) return drain();
    if (!keep_alive) return close();
    // It waits afresh, behind those that waited longer.
    set_waiting(false);
    read_header();
  }

  // The client may still be sending what was refused. Closing with unread data would
  // reset the connection, and the reset can destroy the answer before the client reads
  // it, so read and discard until the client closes, for a bounded time and amount.
  void drain() {
    if (!scratch_) {
      scratch_ = std::make_unique<std::array<char, 16384>>();
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream_.expires_after(std::min<std::chrono::milliseconds>(hub_.timeout, kMaxDrainTime));
    }
    stream_.async_read_some(asio::buffer(*scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    set_waiting(false);
    release_body();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
    --hub_.open;
  }

  void release_body() {
    if (parser_) parser_->get().body() = std::string();
    set_arriving(false);
    hub_.body_budget_left += charged_;
    charged_ = 0;
  }

  void set_arriving(bool on) { keep_in(hub_.bodies, body_place_, arriving_, on); }
  void set_waiting(bool on) { keep_in(hub_.waiting, place_, waiting_, on); }

  // Joins `list` at its end, or leaves it, as `on` says; `in` says where it is now.
  void keep_in(std::list<Connection*>& list, std::list<Connection*>::iterator& place, bool& in,
               bool on) {
    if (on == in) return;
    in = on;
    if (on)
      place = list.insert(list.end(), this);
    else
      list.erase(place);
  }

  beast::tcp_stream stream_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Route route_ = Route::Asset;
  std::size_t charged_ = 0;
  bool arriving_ = false;
  std::list<Connection*>::iterator body_place_;
  bool waiting_ = false;
  std::list<Connection*>::iterator place_;
  bool draining_ = false;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  std::size_t drained_ = 0;
  bool closed_ = false;
};

class Listener {
 public:
  Listener(tcp::acceptor& acceptor, Hub& hub)
      : acceptor_(acceptor), retry_(acceptor.get_executor()), hub_(hub) {}

  void accept() {
    acceptor_.async_accept(
        [this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

 private:
  void on_accept(error_code ec, tcp::socket socket) {
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly instead
      // of spinning.
      retry_.expires_after(std::chrono::milliseconds(20));
      retry_.async_wait([this](error_code) { accept(); });
      return;
    }
    try {
      admit(std::move(socket));
    } catch (const std::exception& e) {
      // Out of memory, say: this connection is lost, the server keeps accepting.
      std::fprintf(stderr, "orvalin-app-server: cannot take a connection: %s\n", e.what());
    }
    accept();
  }

  void admit(tcp::socket socket) {
    if (hub_.open >= hub_.max_connections) {
      if (hub_.waiting.empty()) {
        // Every place is answering a request; none can be taken from it.
        error_code ignored;
        socket.close(ignored);
        return;
      }
      hub_.waiting.front()->evict();
    }
    std::make_shared<Connection>(std::move(socket), hub_)->start();
  }

  tcp::acceptor& acceptor_;
  asio::steady_timer retry_;
  Hub& hub_;
};

// How many connections the descriptor limit leaves room for.
std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxConnections;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t spare =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return std::clamp<std::size_t>(spare, 1, kMaxConnections);
}

}  // namespace

Account::Account(app::AppController controller, RootKey key, std::filesystem::path dir,
                 app::EnvelopeJournal journal)
    : controller_(std::move(controller)),
      key_(std::move(key)),
      dir_(std::move(dir)),
      journal_(std::move(journal)) {}

Result<void, std::string> Account::save(app::AppController& controller) {
  auto bytes = controller.to_encrypted_snapshot(key_.span());
  if (!bytes) return Err{app::display_text(bytes.error())};
  if (auto written = write_file_atomically(dir_ / kSnapshotFile, *bytes); !written) return written;
  // The snapshot is the account's only copy: what it no longer names may go.
  controller.sweep_content();
  return journal_.clear();
}

Result<std::unique_ptr<Account>, std::string> Account::open(const Options& options) {
  const std::filesystem::path& dir = options.state;
  if (auto prepared = prepare_state_dir(dir); !prepared) return Err{prepared.error()};
  auto snapshot = read_snapshot(dir);
  if (!snapshot) return Err{snapshot.error()};
  auto stored_key = read_root_key(dir);
  if (!stored_key) return Err{stored_key.error()};
  auto journal = app::EnvelopeJournal::open(dir / kJournalFile);
  if (!journal) return Err{journal.error()};
  const std::shared_ptr<app::ContentStore> room = app::folder_content_store(dir / kContentFolder);

  std::unique_ptr<Account> account;
  if (*snapshot) {
    if (!*stored_key)
      return Err{"the snapshot in " + dir.string() +
                 " has no root key beside it; refusing to start a new account over it"};
    RootKey key = std::move(**stored_key);
    auto restored = app::AppController::from_encrypted_snapshot(make_transport(options),
                                                                std::move(**snapshot), key.span());
    if (!restored)
      return Err{app::display_text(restored.error()) + " (" + (dir / kSnapshotFile).string() +
                 "); refusing to start a new account over it"};
    restored->set_content_store(room, app::AppController::Reading::OnDemand);
    // What an interrupted save left unnamed.
    restored->sweep_content();
    account.reset(new Account(std::move(*restored), std::move(key), dir, std::move(*journal)));
  } else {
    RootKey key;
    if (*stored_key) {
      key = std::move(**stored_key);
    } else {
      auto provisioned = provision_root_key(dir);
      if (!provisioned) return Err{provisioned.error()};
      key = std::move(*provisioned);
    }
    account.reset(new Account(app::AppController::create(make_transport(options)), std::move(key),
                              dir, std::move(*journal)));
    account->controller_.set_content_store(room, app::AppController::Reading::OnDemand);
    // Saved at once, so the account id stays the same across runs.
    if (auto saved = account->save(account->controller_); !saved) return Err{saved.error()};
  }
  // The controller saves before anything it sealed leaves and before the relay drops what
  // it filed; it is held under mu_ whenever it calls this.
  Account* self = account.get();
  // Fetched before the last run ended, perhaps already dropped by the relay.
  self->controller_.replay_journal(self->journal_.kept(), self->journal_.proof_time(),
                                   self->journal_.poll_ended());
  if (!self->journal_.kept().empty()) {
    self->controller_.dirty = false;
    if (auto saved = self->save(self->controller_); !saved) return Err{saved.error()};
  }
  self->controller_.set_durability_hook(
      [self](app::AppController& controller) { return self->save(controller); });
  self->controller_.set_journal_hook(app::journal_hook(self->journal_));
  // An answer is lost when its connection is.
  self->controller_.set_answers_may_be_lost(true);
  return account;
}

std::string Account::command(std::string_view body) {
  std::lock_guard lock(mu_);
  std::string answer = controller_.handle_command(body);
  const bool was_dirty = controller_.dirty;
  controller_.dirty = false;
  // A send's own durability save holds all it changed but the relay's acceptance, which
  // the next save keeps; a restart before it offers the message again, ahead of the next
  // one to that peer, and the relay takes it as done.
  if (should_save(body, was_dirty, controller_.saved_by_send())) {
    // Like the desktop host: a failed save never changes the answer; the change goes out
    // with the next save. The text says which step failed (a write keeps the previous
    // snapshot, a folder sync comes after the new one is in place).
    if (auto saved = save(controller_); !saved)
      std::fprintf(stderr, "orvalin-app-server: snapshot persist failed: %s\n",
                   saved.error().c_str());
  }
  return answer;
}

Result<void, std::string> serve(Account& account, const Options& options,
                                void (*on_listening)(std::uint16_t)) {
  const std::uint16_t port = options.port;
  try {
    asio::io_context io(1);
    error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Err{"cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
    const std::uint16_t bound = acceptor.local_endpoint().port();
    const Site site{account, options.dist, options.bridge, "127.0.0.1:" + std::to_string(bound)};
    Hub hub(site, options.idle_timeout, connection_cap());
    Listener listener(acceptor, hub);
    listener.accept();
    on_listening(bound);
    for (;;) {
      // A handler that throws (out of memory, say) costs its connection, not the server.
      try {
        io.run();
        // The acceptor always has work, so this is not reached.
        return Err{std::string("the server stopped")};
      } catch (const std::exception& e) {
        std::fprintf(stderr, "orvalin-app-server: handler failed: %s\n", e.what());
      }
    }
  } catch (const std::exception& e) {
    return Err{std::string("server failure: ") + e.what()};
  }
}

}  // namespace orvalin::tools::app_server
