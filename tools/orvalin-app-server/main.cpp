// orvalin-app-server --relay URL --state DIR --dist DIR [--port N] [--ca-file FILE] [--bridge]
//                    [--idle-timeout SECONDS]
//
// The backend of the web UI's browser mode: one account's application controller behind
// POST /command on 127.0.0.1, serving the built UI from the same origin.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app_server.hpp"

namespace {

namespace server = orvalin::tools::app_server;

constexpr const char* kUsage =
    "usage: orvalin-app-server --relay URL --state DIR --dist DIR [--port N] [--ca-file FILE]\n"
    "                          [--bridge] [--idle-timeout SECONDS]\n"
    "\n"
    "Runs one Orvalin account against the relay at URL and serves the web UI for it on\n"
    "http://127.0.0.1:N (N = 0 or no --port: any free port; the address is printed).\n"
    "Open http://127.0.0.1:N/?backend=http://127.0.0.1:N in a browser.\n"
    "\n"
    "  --relay URL     base address of the relay, e.g. https://127.0.0.1:8443\n"
    "  --state DIR     the account's directory (created with mode 0700, as are missing\n"
    "                  parents): the encrypted snapshot and the root key that seals\n"
    "                  it, as orvalin-cmd keeps them\n"
    "  --dist DIR      the built web UI (dist/ at the top of the source tree)\n"
    "  --port N        the port on 127.0.0.1\n"
    "  --ca-file FILE  an extra trusted CA certificate (PEM), for test relays\n"
    "  --bridge        also serve the demo's developer bridge under /api/bridge: the\n"
    "                  messaging core's decision views for the demo's scenarios; open\n"
    "                  http://127.0.0.1:N/ (no backend) and choose \"core (live)\"\n"
    "  --idle-timeout SECONDS\n"
    "                  close a connection whose next request has not arrived whole this\n"
    "                  long after it fell idle (default 30, at most 3600)\n"
    "\n"
    "Only this address's own page may send commands: the Host and Origin must both be\n"
    "127.0.0.1:N. The root key in DIR/root.key is for developer tools and tests only.\n";

// A whole decimal number from 0 to `max`.
std::optional<unsigned> parse_number(const std::string& text, unsigned max) {
  // Starting at 0 matters little: the value is used only when the conversion succeeds.
  unsigned value = 0;
  // from_chars skips no spaces and takes no sign for an unsigned type, so " 80", "+80" and "-1"
  // all fail here, as does empty text. A number too large for unsigned comes back as an error too,
  // not wrapped round.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "80x" converts to 80 but stops at the x.
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Answers the options, or nothing when the process should stop at once; `exit_code` is then 0
// after --help and 2 after a usage error. On success it is left as the caller set it. Flags are
// read left to right, so a repeated one keeps its last value, and --help wins over anything wrong
// that comes after it.
std::optional<server::Options> parse_options(int argc, char** argv, int& exit_code) {
  server::Options out;
  std::string port;
  std::string idle;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      exit_code = 0;
      return std::nullopt;
    }
    if (flag == "--bridge") {
      out.bridge = true;
      continue;
    }
    std::string text;
    // Picks where the flag's value goes. The two paths pass through `text` because the fields are
    // filesystem paths, not strings; the two numbers stay text until the loop is over. A null
    // target marks an unknown flag.
    std::string* target = flag == "--relay"                         ? &out.relay
                          : flag == "--ca-file"                     ? &out.ca_file
                          : flag == "--port"                        ? &port
                          : flag == "--idle-timeout"                ? &idle
                          : (flag == "--state" || flag == "--dist") ? &text
                                                                    : nullptr;
    // Both errors share this branch, and argv[i] is still the flag itself, so the message names it
    // either way. The value that follows is taken as it stands, even when it begins with dashes.
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "orvalin-app-server: %s %s\n%s",
                   target == nullptr ? "unknown option" : "missing value after", argv[i], kUsage);
      exit_code = 2;
      return std::nullopt;
    }
    *target = argv[++i];
    if (flag == "--state") out.state = text;
    if (flag == "--dist") out.dist = text;
  }
  // An empty string means the flag was not given, which leaves port 0, any free port.
  if (!port.empty()) {
    const auto value = parse_number(port, 65535);
    if (!value) {
      std::fprintf(stderr, "orvalin-app-server: --port must be a number from 0 to 65535\n");
      exit_code = 2;
      return std::nullopt;
    }
    // The limit of 65535 above is what keeps this narrowing from losing bits.
    out.port = static_cast<std::uint16_t>(*value);
  }
  if (!idle.empty()) {
    const auto value = parse_number(idle, 3600);
    // Zero parses, but it would leave a request no time at all to arrive.
    if (!value || *value == 0) {
      std::fprintf(stderr, "orvalin-app-server: --idle-timeout must be a number from 1 to 3600\n");
      exit_code = 2;
      return std::nullopt;
    }
    out.idle_timeout = std::chrono::seconds(*value);
  }
  // Checked last, so that a bad flag or number is reported before a missing one.
  if (out.relay.empty() || out.state.empty() || out.dist.empty()) {
    std::fprintf(stderr, "orvalin-app-server: --relay, --state and --dist are required\n%s",
                 kUsage);
    exit_code = 2;
    return std::nullopt;
  }
  return out;
}

void announce(std::uint16_t port) {
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  // Output to a pipe is buffered in full, so without the flush a parent process waiting for this
  // line to learn the port might not see it.
  std::fflush(stdout);
}

}  // namespace

// Exits with 0 for help, 2 for a usage error, and 1 when the account does not open or the server
// stops.
int main(int argc, char** argv) {
  int exit_code = 0;
  const auto options = parse_options(argc, argv, exit_code);
  if (!options) return exit_code;
  auto account = server::Account::open(*options);
  if (!account) {
    std::fprintf(stderr, "orvalin-app-server: %s\n", account.error().c_str());
    return 1;
  }
  // The error is read without a test, which relies on serve returning only when it has failed. The
  // account stays owned here for as long as serve runs.
  auto served = server::serve(**account, *options, announce);
  std::fprintf(stderr, "orvalin-app-server: %s\n", served.error().c_str());
  return 1;
}
