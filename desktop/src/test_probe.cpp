/*
 * Lets an outside test run script in the program's page over a Unix socket, and points the updater
 * at a test server, each only when its environment variable is set. start_test_probe binds the
 * socket and leaves serve accepting on a background thread. Each connection then gets its own
 * thread, which hands its line of script to the main thread and blocks until the page has
 * answered.
 */
#include "test_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "orvalin/desktop/context/context.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::desktop {
namespace {

namespace sh = platform::shell;
using platform::json::Value;

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  // A failed read or the end of the stream ends the line just as a newline does, and what was read
  // so far is returned.
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line.push_back(c);
  return line;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // A stream socket may take less than it is offered, so the rest is sent from where the last
  // write stopped.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void serve(sh::App app, int listener) {
  for (;;) {
    // Close-on-exec: a relaunch execs this process, and a connection it inherited would
    // stay open, unanswered, for as long as the new process runs.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([app, fd]() mutable {
      const std::string script = read_line(fd);
      std::promise<std::string> reply;
      auto answered = reply.get_future();
      // The callbacks refer to a promise on this thread's stack, which stays in place because the
      // thread waits for the answer below.
      app.run_on_main([&reply, script](sh::App& main) {
        main.evaluate("main", script, [&reply](Result<Value, std::string> result) {
          Value out = result ? Value{{"ok", true}, {"value", *result}}
                             : Value{{"ok", false}, {"error", result.error()}};
          reply.set_value(out.dump() + "\n");
        });
      });
      write_all(fd, answered.get());
      ::close(fd);
    }).detach();
  }
}

}  // namespace

void start_test_probe(sh::App& app) {
  const char* path = std::getenv("ORVALIN_TEST_PROBE_SOCKET");
  if (path == nullptr) return;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  ::unlink(path);
  // A probe that was asked for and cannot listen ends the program with status 3.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 8) != 0) {
    std::perror("orvalin test probe");
    std::exit(3);
  }
  // Tests find the process (a grandchild of theirs) and its session bus here.
  const std::string info = std::string(path) + ".info";
  // Written once the socket is listening: the process id on the first line, the bus address or an
  // empty line on the second.
  if (FILE* out = std::fopen(info.c_str(), "w")) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::fprintf(out, "%d\n%s\n", static_cast<int>(::getpid()), bus != nullptr ? bus : "");
    std::fclose(out);
  }
  std::thread(serve, app, listener).detach();
}

std::string test_ca_file() {
  const char* ca = std::getenv("ORVALIN_TEST_CA_FILE");
  return ca != nullptr ? ca : "";
}

void apply_test_update_channel(sh::Builder& builder, sh::Context& ctx) {
  const char* origin = std::getenv("ORVALIN_TEST_UPDATE_ORIGIN");
  if (origin == nullptr) return;
  // An origin without a key is a build that names an endpoint but no release key.
  const char* key = std::getenv("ORVALIN_TEST_UPDATE_PUBLIC_KEY");
  ctx.config.update_endpoints = {std::string(origin) + std::string(context::kManifestPath)};
  ctx.config.update_public_key = key != nullptr ? key : "";
  if (const std::string ca = test_ca_file(); !ca.empty()) {
    builder.updater_test_settings(ca, {});
    builder.trust_certificate_for_tests(ca, "127.0.0.1");
  }
}

}  // namespace orvalin::desktop
