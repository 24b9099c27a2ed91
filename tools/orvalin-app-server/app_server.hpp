#pragma once

// One application controller behind HTTP on 127.0.0.1, for the web UI's browser mode in
// development and tests. The account lives in a state directory exactly like orvalin-cmd's:
// the root key and the envelope journal in files beside the encrypted snapshot, saved by
// the same rule.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/journal.hpp"
#include "orvalin/result.hpp"
#include "state_dir.hpp"

namespace orvalin::tools::app_server {

struct Options {
  std::string relay;
  std::filesystem::path state;
  std::string ca_file;
  std::filesystem::path dist;
  std::uint16_t port = 0;
  // Also serve the demo's developer bridge (bridge.hpp) under kBridgePath.
  bool bridge = false;
  // A connection is closed when its next request has not arrived whole this long after it
  // fell idle (header, then body, each within it), or its answer is not taken within it.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// The account of a state directory and the one lock around it.
class Account {
 public:
  // Opens the directory's snapshot, or starts and saves a new account when there is none.
  // A snapshot that does not open, or one without its root key, is an error: a new account
  // must never be saved over it.
  static Result<std::unique_ptr<Account>, std::string> open(const Options& options);

  // Runs one command and saves as the desktop host does; answers the CommandResponse text.
  std::string command(std::string_view body);

 private:
  Account(app::AppController controller, RootKey key, std::filesystem::path dir,
          app::EnvelopeJournal journal);
  // The snapshot, then the journal it now covers.
  Result<void, std::string> save(app::AppController& controller);

  std::mutex mu_;
  app::AppController controller_;
  RootKey key_;
  std::filesystem::path dir_;
  app::EnvelopeJournal journal_;
};

// Listens on 127.0.0.1:`options.port` (0: any free port) and serves `options.dist` (and
// the bridge when it is on) until the process ends. `on_listening` gets the bound port
// once connections are accepted. Connections are served on one thread and commands run one
// at a time on another; how many connections and request bodies are held at once is
// bounded, so other local users cannot starve the page of its commands.
Result<void, std::string> serve(Account& account, const Options& options,
                                void (*on_listening)(std::uint16_t));

}  // namespace orvalin::tools::app_server
