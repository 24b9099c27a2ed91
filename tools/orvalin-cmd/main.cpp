// orvalin-cmd --relay URL --state DIR [--ca-file FILE]
//
// One application controller for a relay and a state directory, driven one JSON command
// per line on standard input and answering one line per command on standard output. It
// saves the encrypted snapshot after each command the way the desktop host does, and
// whenever the controller asks before something leaves, with the envelopes a poll fetched
// in between kept in a journal, so a test or a developer can stop it at any point and
// pick the account up again.
//
// For crash tests only, ORVALIN_CMD_FAULT="submit:N" or "poll:N" ends the process with
// _exit(70) right after the N-th answered submission or fetch, "file:N" right after the
// N-th attachment, chunk or log segment file was written (before any snapshot names it),
// "file:N:torn" in the middle of writing it (half of it in the temporary file), and
// "poll:N:kill=PID" sends SIGKILL to PID there instead and carries on.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvalin/app/content_store.hpp"
#include "orvalin/app/controller.hpp"
#include "orvalin/app/journal.hpp"
#include "orvalin/client/transport.hpp"
#include "state_dir.hpp"

namespace {

namespace app = orvalin::app;
namespace tools = orvalin::tools;
namespace tp = orvalin::client::transport;

constexpr const char* kUsage =
    "usage: orvalin-cmd --relay URL --state DIR [--ca-file FILE]\n"
    "\n"
    "Runs one Orvalin account against the relay at URL. Reads one JSON command per line\n"
    "on standard input and writes one JSON answer per line on standard output.\n"
    "\n"
    "  --relay URL     base address of the relay, e.g. https://127.0.0.1:8443\n"
    "  --state DIR     the account's directory (created with mode 0700, as are missing\n"
    "                  parents): the encrypted snapshot, the root key that seals it\n"
    "                  and the journal of messages fetched since the last save\n"
    "  --ca-file FILE  an extra trusted CA certificate (PEM), for test relays\n"
    "\n"
    "The root key is kept in DIR/root.key (mode 0600). That is meant for developer tools\n"
    "and tests only: the desktop application keeps it in the OS secret store instead.\n"
    "A missing snapshot starts a new account; a snapshot that does not open stops the tool.\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "orvalin-cmd: %s\n", message.c_str());
  return 1;
}

struct Options {
  std::string relay;
  std::filesystem::path state;
  std::string ca_file;
};

// Nothing when the tool should stop; exit_code then says how.
std::optional<Options> parse_options(int argc, char** argv, int& exit_code) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      exit_code = 0;
      return std::nullopt;
    }
    std::string* target = flag == "--relay"     ? &out.relay
                          : flag == "--ca-file" ? &out.ca_file
                                                : nullptr;
    const bool is_state = flag == "--state";
    if ((target == nullptr && !is_state) || i + 1 >= argc) {
      std::fprintf(stderr, "orvalin-cmd: %s %s\n%s",
                   i + 1 >= argc ? "missing value after" : "unknown option", argv[i], kUsage);
      exit_code = 2;
      return std::nullopt;
    }
    if (is_state)
      out.state = argv[++i];
    else
      *target = argv[++i];
  }
  if (out.relay.empty() || out.state.empty()) {
    std::fprintf(stderr, "orvalin-cmd: --relay and --state are required\n%s", kUsage);
    exit_code = 2;
    return std::nullopt;
  }
  return out;
}

// A fault point of ORVALIN_CMD_FAULT: after the count-th answered call of one operation.
struct FaultPoint {
  std::string op;
  long count = 0;
  pid_t kill_pid = 0;  // 0: end this process
  bool torn = false;   // a file: ends half way through writing it
};

std::optional<FaultPoint> fault_point() {
  const char* text = std::getenv("ORVALIN_CMD_FAULT");
  if (text == nullptr) return std::nullopt;
  const std::string spec = text;
  const auto colon = spec.find(':');
  if (colon == std::string::npos) return std::nullopt;
  FaultPoint out;
  out.op = spec.substr(0, colon);
  out.count = std::strtol(spec.c_str() + colon + 1, nullptr, 10);
  if (const auto kill_at = spec.find(":kill="); kill_at != std::string::npos)
    out.kill_pid = static_cast<pid_t>(std::strtol(spec.c_str() + kill_at + 6, nullptr, 10));
  out.torn = spec.ends_with(":torn");
  if ((out.op != "submit" && out.op != "poll" && out.op != "file") || out.count <= 0)
    return std::nullopt;
  return out;
}

// The relay transport with a fault point; every call passes through unchanged.
class FaultTransport final : public tp::ForwardingTransport {
 public:
  FaultTransport(std::unique_ptr<tp::Transport> inner, FaultPoint point)
      : ForwardingTransport(std::move(inner)), point_(std::move(point)) {}

  tp::TransportResult<void> submit(tp::Route route, tp::Bytes ciphertext) override {
    auto out = ForwardingTransport::submit(route, ciphertext);
    if (out) reached("submit");
    return out;
  }
  tp::TransportResult<std::optional<std::vector<std::uint8_t>>> poll(
      tp::Route route, const tp::PollAuth& auth) override {
    auto out = ForwardingTransport::poll(route, auth);
    if (out) reached("poll");
    return out;
  }

 private:
  void reached(std::string_view op) {
    if (op != point_.op || ++seen_ != point_.count) return;
    if (point_.kill_pid == 0) ::_exit(70);
    ::kill(point_.kill_pid, SIGKILL);
  }

  FaultPoint point_;
  long seen_ = 0;
};

// The content room with the "file" fault point.
class FaultRoom final : public app::ContentStore {
 public:
  FaultRoom(std::unique_ptr<app::ContentStore> inner, long count,
            std::optional<std::filesystem::path> torn_in)
      : inner_(std::move(inner)), count_(count), torn_in_(std::move(torn_in)) {}
  orvalin::Result<void, std::string> put(std::string_view name,
                                         std::span<const std::uint8_t> bytes) override {
    if (torn_in_ && seen_ + 1 == count_) {
      // What an atomic write leaves when the process ends before its rename.
      std::filesystem::create_directories(*torn_in_);
      std::ofstream(*torn_in_ / (std::string(name) + ".tmp"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size() / 2));
      ::_exit(70);
    }
    auto out = inner_->put(name, bytes);
    if (out && ++seen_ == count_) ::_exit(70);
    return out;
  }
  orvalin::Result<std::optional<std::vector<std::uint8_t>>, std::string> get(
      std::string_view name) const override {
    return inner_->get(name);
  }
  void remove(std::string_view name) override { inner_->remove(name); }
  std::vector<std::string> list() const override { return inner_->list(); }
  std::optional<std::string> stamp(std::string_view name) const override {
    return inner_->stamp(name);
  }

 private:
  std::unique_ptr<app::ContentStore> inner_;
  long count_;
  std::optional<std::filesystem::path> torn_in_;
  long seen_ = 0;
};

std::shared_ptr<app::ContentStore> make_room(const std::filesystem::path& dir) {
  auto room = app::folder_content_store(dir / tools::kContentFolder);
  if (auto point = fault_point(); point && point->op == "file")
    return std::make_shared<FaultRoom>(
        std::move(room), point->count,
        point->torn ? std::optional(dir / tools::kContentFolder) : std::nullopt);
  return room;
}

std::unique_ptr<tp::Transport> make_transport(const Options& options) {
  tp::RelayTransportOptions transport_options;
  transport_options.http.test_ca_file = options.ca_file;
  auto relay = std::make_unique<tp::RelayTransport>(options.relay, std::move(transport_options));
  if (auto point = fault_point()) return std::make_unique<FaultTransport>(std::move(relay), *point);
  return relay;
}

// The snapshot, then the journal it now covers. Files the saved snapshot no longer names
// go once it is in place: it is the account's only copy.
orvalin::Result<void, std::string> save(app::AppController& controller, const tools::RootKey& key,
                                        const std::filesystem::path& dir,
                                        app::EnvelopeJournal& journal) {
  auto bytes = controller.to_encrypted_snapshot(key.span());
  if (!bytes) return orvalin::Err{app::display_text(bytes.error())};
  if (auto written = tools::write_file_atomically(dir / tools::kSnapshotFile, *bytes); !written)
    return written;
  controller.sweep_content();
  return journal.clear();
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  const auto options = parse_options(argc, argv, exit_code);
  if (!options) return exit_code;
  const std::filesystem::path& dir = options->state;

  if (auto prepared = tools::prepare_state_dir(dir); !prepared) return fail(prepared.error());
  auto snapshot = tools::read_snapshot(dir);
  if (!snapshot) return fail(snapshot.error());
  auto stored_key = tools::read_root_key(dir);
  if (!stored_key) return fail(stored_key.error());
  auto journal = app::EnvelopeJournal::open(dir / tools::kJournalFile);
  if (!journal) return fail(journal.error());
  const std::shared_ptr<app::ContentStore> room = make_room(dir);

  std::optional<app::AppController> controller;
  tools::RootKey key;
  if (*snapshot) {
    // Without its key an account cannot be opened, and a new one must never replace it.
    if (!*stored_key)
      return fail("the snapshot in " + dir.string() + " has no root key beside it; refusing " +
                  "to start a new account over it");
    key = std::move(**stored_key);
    // Opened where it was read: a large account is not held twice.
    auto restored = app::AppController::from_encrypted_snapshot(make_transport(*options),
                                                                std::move(**snapshot), key.span());
    if (!restored)
      return fail(app::display_text(restored.error()) + " (" +
                  (dir / tools::kSnapshotFile).string() +
                  "); refusing to start a new account over it");
    controller.emplace(std::move(*restored));
    controller->set_content_store(room, app::AppController::Reading::OnDemand);
    // What an interrupted save left unnamed; the snapshot is the only copy that names files.
    controller->sweep_content();
  } else {
    if (*stored_key) {
      key = std::move(**stored_key);
    } else {
      auto provisioned = tools::provision_root_key(dir);
      if (!provisioned) return fail(provisioned.error());
      key = std::move(*provisioned);
    }
    controller.emplace(app::AppController::create(make_transport(*options)));
    controller->set_content_store(room, app::AppController::Reading::OnDemand);
    // Saved at once, so that the account id stays the same across runs even before the
    // first command that changes state.
    if (auto saved = save(*controller, key, dir, *journal); !saved) return fail(saved.error());
  }
  // Fetched before the last run ended, perhaps already dropped by the relay.
  controller->replay_journal(journal->kept(), journal->proof_time(), journal->poll_ended());
  if (!journal->kept().empty()) {
    controller->dirty = false;
    if (auto saved = save(*controller, key, dir, *journal); !saved) return fail(saved.error());
  }
  controller->set_durability_hook(
      [&](app::AppController& c) { return save(c, key, dir, *journal); });
  controller->set_journal_hook(app::journal_hook(*journal));

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string answer = controller->handle_command(line);
    const bool was_dirty = controller->dirty;
    controller->dirty = false;
    // A send's own durability save holds all it changed but the relay's acceptance, which
    // the next save keeps, as in the app server; a restart before it offers the message
    // again, and the relay takes it as done.
    if (tools::should_save(line, was_dirty, controller->saved_by_send())) {
      // Like the desktop host: a failed save never changes the answer; the change is
      // written with the next save. The text says which step failed (a write keeps the
      // previous snapshot, a folder sync comes after the new one is in place).
      if (auto saved = save(*controller, key, dir, *journal); !saved)
        std::fprintf(stderr, "orvalin-cmd: snapshot persist failed: %s\n", saved.error().c_str());
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}
