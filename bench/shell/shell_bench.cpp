// Figures of the shell with the desktop program's real context (the embedded page, the
// window "main"): cold start to the first answered native command, the overhead of one
// native-command round trip over the bare handler, and resident memory with the window
// idle (this process and its WebKit helper processes). Runs under a display; see run.sh.
//
//   orvalin_shell_bench [--show]   --show: stay open afterwards (for a screenshot)

#include <dirent.h>
#include <glib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "orvalin/desktop/context/context.hpp"
#include "orvalin/platform/shell/app.hpp"

namespace shell = orvalin::platform::shell;
namespace json = orvalin::platform::json;
namespace cx = orvalin::desktop::context;

namespace {

// Seconds since this process was started by the kernel.
double seconds_since_exec() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22; ++i) {
    rest >> field;
    if (i == 22) start_ticks = std::stoull(field);
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return now.tv_sec + now.tv_nsec / 1e9 - double(start_ticks) / double(sysconf(_SC_CLK_TCK));
}

// Resident set, and the proportional share (shared library pages split between the
// processes that map them).
long rss_kib(int pid, const char* key = "Rss:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// This process and every descendant (the web and network processes).
long tree_rss_kib(int root, std::string* parts, const char* key) {
  long total = rss_kib(root, key);
  std::ifstream comm("/proc/" + std::to_string(root) + "/comm");
  std::string name;
  std::getline(comm, name);
  *parts += name + " " + std::to_string(rss_kib(root, key) / 1024) + " MiB, ";
  DIR* proc = opendir("/proc");
  for (dirent* e; (e = readdir(proc)) != nullptr;) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) total += tree_rss_kib(pid, parts, key);
  }
  closedir(proc);
  return total;
}

constexpr int kRoundTrips = 2000;

}  // namespace

int main(int argc, char** argv) {
  bool show = argc > 1 && std::string_view(argv[1]) == "--show";
  bool phases = std::getenv("ORVALIN_BENCH_PHASES") != nullptr;
  auto phase = [phases](const char* name) {
    if (phases) std::fprintf(stderr, "  %-28s %6.0f ms\n", name, seconds_since_exec() * 1000);
  };
  phase("main");
  auto ctx = cx::generate_context_on_thread(cx::web_assets());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return 101;
  }
  // A stand-in for the host's `command`: a fixed CommandResponse, as cheap as a handler gets.
  auto handler = [](shell::Invocation&) -> shell::CommandResult {
    return json::Value(R"({"ok":true,"result":{"account_id":"00"}})");
  };
  phase("context built");
  shell::Builder b;
  b.single_instance([](shell::App&, auto&, auto&) {});
  shell::CommandSpec command{.name = "command", .string_args = {"body"}, .handler = handler};
  b.command(command);
  auto app = b.build(std::move(*ctx), argc, argv);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  phase("app built");
  const std::string body = R"(JSON.stringify({cmd: "account_id"}))";
  return app->run([&, show](shell::App& a, shell::RunEvent ev, int) {
    if (ev != shell::RunEvent::Ready) return;
    phase("ready (window made, setup run)");
    a.evaluate(
        "main",
        "const { invoke } = await import('/shell/core.js');\n"
        "return await invoke('command', { body: " +
            body + " });",
        [&, show, a](orvalin::Result<json::Value, std::string> first) mutable {
          double cold = seconds_since_exec();
          if (!first) {
            std::fprintf(stderr, "first command failed: %s\n", first.error().c_str());
            a.exit(1);
            return;
          }
          std::printf("cold start to first answered native command: %.0f ms\n", cold * 1000);
          std::string loop =
              "const { invoke } = await import('/shell/core.js');\n"
              "const args = { body: " +
              body +
              " };\n"
              "for (let i = 0; i < 100; ++i) await invoke('command', args);\n"
              "const t0 = performance.now();\n"
              "for (let i = 0; i < " +
              std::to_string(kRoundTrips) +
              "; ++i) await invoke('command', args);\n"
              "return (performance.now() - t0) / " +
              std::to_string(kRoundTrips) + ";";
          a.evaluate(
              "main", loop, [&, show, a](orvalin::Result<json::Value, std::string> per) mutable {
                json::Value args = json::Value::object();
                args["body"] = R"({"cmd":"account_id"})";
                shell::Invocation inv(a, "command", args);
                auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < kRoundTrips; ++i)
                  (void)handler(inv);
                double bare_ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count() /
                    kRoundTrips;
                double trip = per ? per->get<double>() : -1;
                std::printf(
                    "native-command round trip: %.3f ms (bare handler %.4f ms, overhead %.3f ms)\n",
                    trip, bare_ms, trip - bare_ms);
                std::fflush(stdout);
                // Idle: let the page settle for three seconds, then count every process.
                g_timeout_add_seconds(
                    3,
                    [](gpointer data) -> gboolean {
                      auto* app_show = static_cast<std::pair<shell::App, bool>*>(data);
                      for (const char* key : {"Rss:", "Pss:"}) {
                        std::string parts;
                        long kib = tree_rss_kib(getpid(), &parts, key);
                        std::printf("memory with the window idle, %s %.1f MiB (%s)\n", key,
                                    kib / 1024.0, parts.c_str());
                      }
                      std::fflush(stdout);
                      if (!app_show->second) app_show->first.exit(0);
                      delete app_show;
                      return G_SOURCE_REMOVE;
                    },
                    new std::pair<shell::App, bool>(a, show));
              });
        });
  });
}
