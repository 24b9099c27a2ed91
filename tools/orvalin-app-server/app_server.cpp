#include "app_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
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
namespace tp = client::transport;

// An idle keep-alive connection is closed after this long.
constexpr int kIdleSeconds = 30;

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

std::optional<std::string> read_asset(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Body>
void add_security_headers(http::response<Body>& res) {
  res.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
}

// What a connection serves, fixed when the server starts.
struct Site {
  Account& account;
  std::filesystem::path dist;
  bool bridge;
  std::string self;
};

// A HEAD request gets the headers of the GET, without the body.
void strip_body_for_head(const http::request<http::string_body>& req,
                         http::response<http::string_body>& res) {
  if (req.method() != http::verb::head) return;
  const auto length = res.body().size();
  res.body().clear();
  res.content_length(length);
}

http::response<http::string_body> bridge_response(const http::request<http::string_body>& req,
                                                  std::string_view path) {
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

http::response<http::string_body> answer(const Site& site,
                                         const http::request<http::string_body>& req) {
  const auto view = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
  const auto field = [&](http::field f) {
    const auto it = req.find(f);
    return it == req.end() ? std::string_view{} : view(it->value());
  };
  std::optional<std::string_view> origin;
  if (const auto it = req.find(http::field::origin); it != req.end()) origin = view(it->value());
  const std::string_view target = view(req.target());
  const RequestHead head{view(req.method_string()), target, field(http::field::host), origin,
                         field(http::field::content_type)};
  const Verdict verdict = check_request(head, site.self, site.bridge);
  if (!verdict.route)
    return text_response(verdict.refusal.status, verdict.refusal.reason + "\n", req.version(),
                         false);

  if (*verdict.route == Route::Command) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    add_security_headers(res);
    res.body() = site.account.command(req.body());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  if (*verdict.route == Route::Bridge)
    return bridge_response(req, target.substr(0, target.find_first_of("?#")));

  const auto file = asset_path(site.dist, target);
  std::optional<std::string> bytes = file ? read_asset(*file) : std::nullopt;
  if (!bytes) return text_response(404, "not found\n", req.version(), req.keep_alive());
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, std::string(content_type_for(*file)));
  // The page is rebuilt in place during development; hashed assets never change.
  res.set(http::field::cache_control,
          file->filename() == "index.html" ? "no-cache" : "max-age=3600");
  add_security_headers(res);
  res.body() = std::move(*bytes);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  strip_body_for_head(req, res);
  return res;
}

void serve_connection(tcp::socket socket, const Site& site) {
  // Idle keep-alive connections must not hold a thread for ever.
  timeval idle{kIdleSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBodyBytes);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      auto res = text_response(413, "the request body is too large\n", 11, false);
      http::write(socket, res, ec);
      break;
    }
    if (ec) break;
    auto res = answer(site, parser.get());
    const bool keep = res.keep_alive();
    http::write(socket, res, ec);
    if (ec || !keep) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Account::Account(app::AppController controller, RootKey key, std::filesystem::path dir,
                 app::EnvelopeJournal journal)
    : controller_(std::move(controller)),
      key_(std::move(key)),
      dir_(std::move(dir)),
      journal_(std::move(journal)) {}

Result<void, std::string> Account::save(const app::AppController& controller) {
  auto bytes = controller.to_encrypted_snapshot(key_.span());
  if (!bytes) return Err{app::display_text(bytes.error())};
  if (auto written = write_file_atomically(dir_ / kSnapshotFile, *bytes); !written) return written;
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

  std::unique_ptr<Account> account;
  if (*snapshot) {
    if (!*stored_key)
      return Err{"the snapshot in " + dir.string() +
                 " has no root key beside it; refusing to start a new account over it"};
    RootKey key = std::move(**stored_key);
    auto restored = app::AppController::from_encrypted_snapshot(make_transport(options), **snapshot,
                                                                key.span());
    if (!restored)
      return Err{app::display_text(restored.error()) + " (" + (dir / kSnapshotFile).string() +
                 "); refusing to start a new account over it"};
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
      [self](const app::AppController& controller) { return self->save(controller); });
  self->controller_.set_journal_hook(app::journal_hook(self->journal_));
  return account;
}

std::string Account::command(std::string_view body) {
  std::lock_guard lock(mu_);
  std::string answer = controller_.handle_command(body);
  const bool was_dirty = controller_.dirty;
  controller_.dirty = false;
  if (should_save(body, was_dirty)) {
    // Like the desktop host: a failed save keeps the previous snapshot and never changes
    // the answer; the change goes out with the next save.
    if (auto saved = save(controller_); !saved)
      std::fprintf(stderr,
                   "orvalin-app-server: snapshot persist failed (kept previous snapshot): %s\n",
                   saved.error().c_str());
  }
  return answer;
}

Result<void, std::string> serve(Account& account, const Options& options,
                                void (*on_listening)(std::uint16_t)) {
  const std::uint16_t port = options.port;
  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err{"cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
  const std::uint16_t bound = acceptor.local_endpoint().port();
  // Every connection's thread reads it; it lives as long as the loop below.
  const Site site{account, options.dist, options.bridge, "127.0.0.1:" + std::to_string(bound)};
  on_listening(bound);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly
      // instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    std::thread(serve_connection, std::move(socket), std::cref(site)).detach();
  }
}

}  // namespace orvalin::tools::app_server
