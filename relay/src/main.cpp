// orvalin-relay --listen HOST:PORT --data DIR [--tls-cert FILE --tls-key FILE] [limits]

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "orvalin/relay/clock.hpp"
#include "orvalin/relay/server.hpp"
#include "orvalin/relay/service.hpp"
#include "orvalin/relay/sqlite_store.hpp"
#include "orvalin/relay/transparency.hpp"

namespace {

using namespace orvalin::relay;

constexpr const char* kUsage =
    "usage: orvalin-relay --listen HOST:PORT --data DIR [--tls-cert FILE --tls-key FILE]\n"
    "  --max-body-bytes N            largest request body (default 3145728)\n"
    "  --max-ciphertext-bytes N      largest queued message (default 1048576)\n"
    "  --max-card-bytes N            largest contact card (default 65536)\n"
    "  --max-queue N                 messages held per route (default 10000)\n"
    "  --max-queue-bytes N           message bytes held per route (default 268435456)\n"
    "  --long-poll-max-s N           longest hold of /relay/wait (default 30)\n"
    "  --pairing-publish-per-min N   pairing codes per account and minute (default 10)\n"
    "  --pairing-fetch-per-min N     pairing fetches per address and minute (default 30)\n"
    "  --idle-timeout-s N            close silent connections after N s (default 30)\n"
    "  --max-connections N           open connections at most (default 20000)\n"
    "  --max-connections-per-address N  per client address or IPv6 /64 (default 256)\n"
    "  --body-budget-bytes N         request bodies in flight, all clients (default 268435456)\n"
    "  --body-budget-per-address-bytes N  the same per client address (default 33554432)\n"
    "  --submit-per-min N            submits per address and minute (default 6000)\n"
    "  --submit-per-route-per-min N  submits per address, route and minute (default 600)\n"
    "  --submit-bytes-per-min N      message bytes per address and minute (default 67108864;\n"
    "                                0 for none)\n"
    "  --max-stored-bytes N          message bytes held in all (default 8589934592)\n"
    "  --submit-bytes-per-retention N  message bytes per address held at once, until\n"
    "                                delivered or expired (default a 16th of\n"
    "                                --max-stored-bytes, at least --max-ciphertext-bytes;\n"
    "                                0 for none; counted in memory, so a restart forgets it)\n"
    "  --submit-retention-addresses N  addresses counted one by one over it; beyond, a\n"
    "                                new one takes the place of one that holds little\n"
    "                                (default 100000)\n"
    "  --submit-retention-messages N  held messages whose charge is remembered; beyond, the\n"
    "                                address holding most forgets one (default 250000)\n"
    "  --publish-per-min N           card publishes per address and minute (default 120)\n"
    "  --pairing-publish-per-address-per-min N  (default 30)\n"
    "  --claims-per-hour N           username claims per address and hour (default 30)\n"
    "  --pairing-guesses-per-min N   pairing fetches naming no live code per minute, all\n"
    "                                addresses (default 600)\n"
    "  --pairing-reserve-per-network-per-min N  looks per IPv6 /48 or IPv4 /24 and minute\n"
    "                                while those are spent (default 3)\n"
    "  --max-route-proofs N          routes whose newest poll proof is kept one by one\n"
    "                                (default 250000)\n"
    "  --threads N                   I/O threads (default 2)\n"
    "  --workers N                   request-handling threads (default 64)\n"
    "  --log-requests                one log line per request with its path (debugging only:\n"
    "                                it links people; the default logs counts only)\n"
    "Without --tls-cert and --tls-key it serves plain HTTP, on a loopback address only.\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "orvalin-relay: %s\n", message.c_str());
  return 1;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

bool split_listen(std::string_view text, ServerOptions& opt) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  opt.host = std::string(text.substr(0, colon));
  return parse_number(text.substr(colon + 1), opt.port);
}

// Sockets are descriptors, and thousands of held long polls need more than the usual
// soft limit of 1024. The connection cap stays below what the process may open, so a full
// relay refuses new connections at once instead of leaving them unaccepted.
void fit_descriptor_limit(ServerOptions& opt) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
    (void)getrlimit(RLIMIT_NOFILE, &lim);
  }
  // The database, its journal, the standard streams and the listener.
  constexpr rlim_t kReserved = 64;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > kReserved &&
      opt.max_connections > lim.rlim_cur - kReserved)
    opt.max_connections = static_cast<std::size_t>(lim.rlim_cur - kReserved);
}

// The data directory holds every queued message and the directory's signing keys: it and
// its files must belong to the relay's user and be closed to everyone else.
std::string private_problem(const std::string& path, bool must_exist) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !must_exist) return {};
    return "cannot inspect " + path + ": " + std::strerror(errno);
  }
  if (st.st_uid != ::geteuid()) return path + " belongs to another user";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is open to other users (mode " + mode + "); it must be " +
           (S_ISDIR(st.st_mode) ? "0700" : "0600");
  }
  return {};
}

std::string data_dir_problem(const std::string& dir) {
  if (auto p = private_problem(dir, true); !p.empty()) return p;
  for (const char* name : {"relay.db", "relay.db-wal", "relay.db-shm", "kt-vrf.key", "kt-log.key",
                           kRouteProofKeyFile}) {
    if (auto p = private_problem(dir + "/" + name, false); !p.empty()) return p;
  }
  return {};
}

// The TLS key may be shared with a group (Debian's ssl-cert), never with everyone.
std::string tls_key_problem(const std::string& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return {};
  if ((st.st_mode & 007) != 0) return file + " is readable or writable by every user";
  return {};
}

}  // namespace

// EX_TEMPFAIL: the failure was the disk's, and a restart is the way on.
constexpr int kStorageFailedExit = 75;

int main(int argc, char** argv) {
  ServerOptions opt;
  Limits limits;
  SqliteStoreOptions store_options;
  std::string listen;
  std::string data_dir;
  bool retention_budget_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--log-requests") {
      opt.log_requests = true;
      continue;
    }
    if (i + 1 >= argc) return fail("missing value after " + std::string(flag) + "\n" + kUsage);
    const std::string_view value = argv[++i];
    bool ok = true;
    std::int64_t seconds = 0;
    if (flag == "--listen") {
      listen = value;
      ok = split_listen(value, opt);
    } else if (flag == "--data") {
      data_dir = value;
    } else if (flag == "--tls-cert") {
      opt.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      opt.tls_key_file = value;
    } else if (flag == "--max-body-bytes") {
      ok = parse_number(value, opt.max_body_bytes);
    } else if (flag == "--max-ciphertext-bytes") {
      ok = parse_number(value, limits.max_ciphertext_bytes);
    } else if (flag == "--max-card-bytes") {
      ok = parse_number(value, limits.max_card_bytes);
    } else if (flag == "--max-queue") {
      ok = parse_number(value, limits.max_queue_per_route);
    } else if (flag == "--max-queue-bytes") {
      ok = parse_number(value, limits.max_queue_bytes_per_route);
    } else if (flag == "--long-poll-max-s") {
      ok = parse_number(value, seconds) && seconds > 0;
      opt.long_poll_max = std::chrono::seconds(seconds);
    } else if (flag == "--pairing-publish-per-min") {
      ok = parse_number(value, limits.pairing_publish_per_min);
    } else if (flag == "--pairing-fetch-per-min") {
      ok = parse_number(value, limits.pairing_fetch_per_min);
    } else if (flag == "--idle-timeout-s") {
      ok = parse_number(value, seconds) && seconds > 0;
      opt.idle_timeout = std::chrono::seconds(seconds);
    } else if (flag == "--max-connections") {
      ok = parse_number(value, opt.max_connections);
    } else if (flag == "--max-connections-per-address") {
      ok = parse_number(value, opt.max_connections_per_address) &&
           opt.max_connections_per_address > 0;
    } else if (flag == "--body-budget-bytes") {
      ok = parse_number(value, opt.body_budget_bytes);
    } else if (flag == "--body-budget-per-address-bytes") {
      ok = parse_number(value, opt.body_budget_per_address_bytes);
    } else if (flag == "--submit-per-min") {
      ok = parse_number(value, limits.submit_per_min);
    } else if (flag == "--submit-per-route-per-min") {
      ok = parse_number(value, limits.submit_per_route_per_min);
    } else if (flag == "--submit-bytes-per-min") {
      ok = parse_number(value, limits.submit_bytes_per_min);
    } else if (flag == "--max-stored-bytes") {
      ok = parse_number(value, limits.max_stored_bytes);
    } else if (flag == "--submit-bytes-per-retention") {
      ok = parse_number(value, limits.submit_bytes_per_retention);
      retention_budget_given = true;
    } else if (flag == "--submit-retention-addresses") {
      ok = parse_number(value, limits.submit_retention_addresses) &&
           limits.submit_retention_addresses > 0;
    } else if (flag == "--submit-retention-messages") {
      ok = parse_number(value, limits.submit_retention_messages);
    } else if (flag == "--pairing-reserve-per-network-per-min") {
      ok = parse_number(value, limits.pairing_reserve_per_network_per_min);
    } else if (flag == "--max-route-proofs") {
      ok =
          parse_number(value, store_options.max_route_proofs) && store_options.max_route_proofs > 0;
    } else if (flag == "--publish-per-min") {
      ok = parse_number(value, limits.publish_per_min);
    } else if (flag == "--pairing-publish-per-address-per-min") {
      ok = parse_number(value, limits.pairing_publish_per_address_per_min);
    } else if (flag == "--claims-per-hour") {
      ok = parse_number(value, limits.claims_per_hour);
    } else if (flag == "--pairing-guesses-per-min") {
      ok = parse_number(value, limits.pairing_guesses_per_min);
    } else if (flag == "--workers") {
      ok = parse_number(value, opt.workers) && opt.workers > 0 && opt.workers <= 1024;
    } else if (flag == "--threads") {
      ok = parse_number(value, opt.threads) && opt.threads > 0 && opt.threads <= 64;
    } else {
      return fail("unknown option " + std::string(flag) + "\n" + kUsage);
    }
    if (!ok) return fail("bad value for " + std::string(flag) + ": " + std::string(value));
  }
  if (listen.empty() || data_dir.empty())
    return fail(std::string("--listen and --data are required\n") + kUsage);
  // A message larger than a budget could never be taken, and its sender would retry it
  // for ever.
  if (limits.max_queue_bytes_per_route < limits.max_ciphertext_bytes)
    return fail("--max-queue-bytes must be at least --max-ciphertext-bytes");
  if (limits.submit_bytes_per_min != 0 && limits.submit_bytes_per_min < limits.max_ciphertext_bytes)
    return fail("--submit-bytes-per-min must be 0 or at least --max-ciphertext-bytes");
  // From the store it guards, so that filling it takes sixteen addresses whatever its size.
  if (!retention_budget_given)
    limits.submit_bytes_per_retention =
        std::max<std::uint64_t>(limits.max_stored_bytes / 16, limits.max_ciphertext_bytes);
  if (limits.submit_bytes_per_retention != 0 &&
      limits.submit_bytes_per_retention < limits.max_ciphertext_bytes)
    return fail("--submit-bytes-per-retention must be 0 or at least --max-ciphertext-bytes");

  std::signal(SIGPIPE, SIG_IGN);
  // The database, its journal and the key files are readable by the relay's user only.
  ::umask(0077);
  fit_descriptor_limit(opt);

  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + data_dir + ": " + std::strerror(errno));
  if (auto problem = data_dir_problem(data_dir); !problem.empty())
    return fail("refusing to start: " + problem);
  if (auto problem = tls_key_problem(opt.tls_key_file); !problem.empty())
    return fail("refusing to start: " + problem);

  // After the disk lost what was written, nothing the relay says it stored can be trusted,
  // and a later sync that succeeds proves nothing: it stops at once, without answering
  // more, so that its supervisor starts it again and SQLite recovers from its journal.
  store_options.on_storage_failure = [](const std::string&) {
    std::fputs("orvalin-relay: stopping so that a restart recovers from the journal\n", stderr);
    std::_Exit(kStorageFailedExit);
  };
  auto store = open_sqlite_store(data_dir + "/relay.db", store_options);
  if (!store.ok()) return fail(store.error());
  auto kt = open_key_transparency(data_dir, **store);
  if (!kt.ok()) return fail(kt.error());

  SystemClock clock;
  Service service(**store, kt->get(), clock, limits);
  auto served = serve(service, opt);
  if (!served.ok()) return fail(served.error());
  return 0;
}
