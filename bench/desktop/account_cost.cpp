// orvalin-account-cost-bench: the pieces bench/account_cost.sh measures.
//   seed DIR CONVERSATIONS MESSAGES
//     An account in DIR in orvalin-cmd's layout (root.key, orvalin-snapshot.bin) in live
//     conversations with CONVERSATIONS contacts (a message each way, so both sessions
//     hold both chains) and MESSAGES lines of history spread over them, on an in-memory
//     relay. Prints the first contact's account id.
//   change DIR REQUEST
//     Opens that account in the desktop host's save path (snapshot and mirror under
//     DIR/desktop, read from there once the host saved one) and runs REQUEST once
//     through it, for strace to count its syncs.
//   send DIR PEER RUNS
//     The same host; RUNS sends to PEER with their saves, after one untimed send whose save
//     moves the seeded log (written without a room, as an earlier version kept it) into
//     segments. Prints the median in ms of the time taken and of the processor time used,
//     which tells the account's cost from waits for the disk.
//   server DIR REQUEST
//     Opens that account as the app server does (orvalin-cmd's layout in DIR) and runs
//     REQUEST once through it, for strace to count its syncs.
//   sizes DIR
//     Where the snapshot's room goes: the text size of each member, and of each member of
//     the client pickle inside it.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "commands.hpp"
#include "fake_relay.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/client/pickle.hpp"
#include "orvalin/platform/json/json.hpp"
#include "persistence.hpp"
#include "state_dir.hpp"
#ifdef ORVALIN_BENCH_APP_SERVER
#include "app_server.hpp"
#endif

namespace {

namespace fs = std::filesystem;
namespace app = orvalin::app;
namespace desktop = orvalin::desktop;
namespace tools = orvalin::tools;

int fail(const std::string& text) {
  std::fprintf(stderr, "orvalin-account-cost-bench: %s\n", text.c_str());
  return 1;
}

int seed(const fs::path& dir, std::size_t conversations, std::size_t messages) {
  if (auto prepared = tools::prepare_state_dir(dir); !prepared) return fail(prepared.error());
  auto key = tools::provision_root_key(dir);
  if (!key) return fail(key.error());
  auto relay = std::make_shared<app::testing::FakeRelay>();
  auto alice = app::AppController::create(app::testing::fake_transport(relay));
  (void)alice.handle_command(R"({"cmd":"publish_self"})");
  const std::string alice_hex = app::hex_encode(alice.client.account_id());
  std::vector<app::Id> peers;
  std::string first;
  for (std::size_t i = 0; i < conversations; ++i) {
    auto peer = app::AppController::create(app::testing::fake_transport(relay));
    (void)peer.handle_command(R"({"cmd":"publish_self"})");
    const std::string hex = app::hex_encode(peer.client.account_id());
    if (i == 0) first = hex;
    (void)alice.handle_command(R"({"cmd":"add_contact","account_id":")" + hex + R"("})");
    (void)alice.handle_command(R"({"cmd":"send","peer":")" + hex + R"(","text":"hello"})");
    (void)peer.handle_command(R"({"cmd":"poll"})");
    (void)peer.handle_command(R"({"cmd":"send","peer":")" + alice_hex + R"(","text":"hi"})");
    // A poll in batches keeps the relay's queue short.
    if (i % 50 == 49 || i + 1 == conversations) (void)alice.handle_command(R"({"cmd":"poll"})");
    peers.push_back(peer.client.account_id());
  }
  for (std::size_t i = 0; i < messages && !peers.empty(); ++i)
    (void)alice.push_message(
        i % 2 == 0 ? app::Direction::Outgoing : app::Direction::Incoming, peers[i % peers.size()],
        "A message of ordinary length, about as long as a chat line.", std::nullopt, std::nullopt);
  auto bytes = alice.to_encrypted_snapshot(key->span());
  if (!bytes) return fail(app::display_text(bytes.error()));
  if (auto written = tools::write_file_atomically(dir / tools::kSnapshotFile, *bytes); !written)
    return fail(written.error());
  std::printf("%s\n", first.c_str());
  return 0;
}

// The account of DIR in the desktop host's save path, on an in-memory relay.
std::shared_ptr<desktop::AppState> open_host(const fs::path& dir) {
  auto key = tools::read_root_key(dir);
  // The host's own snapshot once it saved one, else the seeded one.
  const fs::path data = dir / "desktop" / "data";
  auto snapshot = tools::read_snapshot(fs::exists(data / tools::kSnapshotFile) ? data : dir);
  if (!key || !*key || !snapshot || !*snapshot) return nullptr;
  auto relay = std::make_shared<app::testing::FakeRelay>();
  auto restored = app::AppController::from_encrypted_snapshot(
      app::testing::fake_transport(relay), std::move(**snapshot), (**key).span());
  if (!restored) return nullptr;
  auto state = std::make_shared<desktop::AppState>();
  state->relay = {"http://127.0.0.1:9", {}};
  state->transport = state->relay.transport();
  state->root_key = std::move(**key);
  state->snapshot_path = dir / "desktop" / "data" / "orvalin-snapshot.bin";
  state->mirror_path = dir / "desktop" / "data" / "orvalin-account.mirror";
  fs::create_directories(dir / "desktop" / "data");
  state->content = app::folder_content_store(dir / "desktop" / "data" / desktop::kContentFolder);
  state->controller = std::make_unique<desktop::ControllerLock>(std::move(*restored));
  auto guard = state->controller->lock();
  desktop::attach_durability(*state, **guard);
  return state;
}

int change(const fs::path& dir, const std::string& request) {
  auto state = open_host(dir);
  if (!state) return fail("cannot open the account in " + dir.string());
  auto answer = desktop::command_body(*state, request);
  if (!answer) return fail(answer.error());
  std::printf("%s\n", answer->c_str());
  return 0;
}

int server(const fs::path& dir, const std::string& request) {
#ifdef ORVALIN_BENCH_APP_SERVER
  orvalin::tools::app_server::Options options;
  options.relay = "http://127.0.0.1:9";
  options.state = dir;
  auto account = orvalin::tools::app_server::Account::open(options);
  if (!account) return fail(account.error());
  std::printf("%s\n", (*account)->command(request).c_str());
  return 0;
#else
  (void)dir;
  (void)request;
  return fail("built without the app server");
#endif
}

// The processor time this process has used, in ms.
double cpu_ms() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(used.ru_utime) + ms(used.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int send(const fs::path& dir, const std::string& peer, std::size_t runs) {
  auto state = open_host(dir);
  if (!state) return fail("cannot open the account in " + dir.string());
  const std::string body = R"({"cmd":"send","peer":")" + peer + R"(","text":"hello"})";
  std::vector<double> ms;
  std::vector<double> cpu;
  for (std::size_t i = 0; i <= runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms();
    auto answer = desktop::command_body(*state, body);
    const double cpu_end = cpu_ms();
    const auto end = std::chrono::steady_clock::now();
    if (!answer || answer->find("\"ok\":true") == std::string::npos)
      return fail("send failed: " + (answer ? *answer : answer.error()));
    if (i == 0) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    cpu.push_back(cpu_end - cpu_start);
  }
  std::printf("%.3f %.3f\n", median(ms), median(cpu));
  return 0;
}

void print_members(const char* label, std::string_view text) {
  auto v = orvalin::platform::json::parse(text);
  if (!v || !v->is_object()) return;
  for (auto it = v->begin(); it != v->end(); ++it)
    std::printf("%s %-22s %10zu\n", label, it.key().c_str(),
                orvalin::platform::json::dump(it.value()).size());
}

int sizes(const fs::path& dir) {
  auto key = tools::read_root_key(dir);
  auto snapshot = tools::read_snapshot(dir);
  if (!key || !*key || !snapshot || !*snapshot) return fail("no account in " + dir.string());
  auto plain = orvalin::client::open_blob((**key).span(), (*snapshot)->span());
  if (!plain) return fail("the snapshot does not open");
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  print_members("snapshot", text);
  auto v = orvalin::platform::json::parse(text);
  // The client pickle is its text form, or the sealed blob earlier versions wrote.
  const auto& client = v->contains("client") ? (*v)["client"] : (*v)["client_pickle"];
  if (client.is_object()) {
    print_members("client", orvalin::platform::json::dump(client));
    return 0;
  }
  auto pickle = orvalin::platform::json::to_stored_bytes(client);
  if (!pickle) return fail("the client pickle is neither text nor a sealed blob");
  auto inner = orvalin::client::open_blob((**key).span(), *pickle);
  if (!inner) return fail("the client pickle does not open");
  print_members("client",
                std::string_view(reinterpret_cast<const char*>(inner->data()), inner->size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "seed")
    return seed(args[1], std::stoul(args[2]), std::stoul(args[3]));
  if (args.size() == 3 && args[0] == "change") return change(args[1], args[2]);
  if (args.size() == 4 && args[0] == "send") return send(args[1], args[2], std::stoul(args[3]));
  if (args.size() == 3 && args[0] == "server") return server(args[1], args[2]);
  if (args.size() == 2 && args[0] == "sizes") return sizes(args[1]);
  std::fputs(
      "usage: orvalin-account-cost-bench seed DIR CONVERSATIONS MESSAGES\n"
      "       orvalin-account-cost-bench change DIR REQUEST\n"
      "       orvalin-account-cost-bench send DIR PEER RUNS\n"
      "       orvalin-account-cost-bench server DIR REQUEST\n",
      stderr);
  return 2;
}
