#pragma once

// The one shared value of the desktop host: the controller behind its one lock, the root
// key that seals every save, and where the account's files live.

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvalin/app/controller.hpp"
#include "orvalin/app/journal.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/platform/crypto/secure.hpp"
#include "orvalin/result.hpp"

namespace orvalin::desktop {

using RootKey = platform::crypto::SecretArray<32>;

inline constexpr std::string_view kPoisoned = "controller mutex poisoned";

// A mutex that remembers a holder which left by an exception: such a lock stays poisoned
// and every later holder is refused, since the state it guards may be half-changed.
class ControllerLock {
 public:
  explicit ControllerLock(app::AppController controller) : controller_(std::move(controller)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true);
    }
    app::AppController& operator*() const { return owner_->controller_; }
    app::AppController* operator->() const { return &owner_->controller_; }

   private:
    friend class ControllerLock;
    explicit Guard(ControllerLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    ControllerLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock; a poisoned lock is released again and answers kPoisoned.
  Result<Guard, std::string> lock() {
    Guard guard(this);
    if (poisoned_.load()) return Err{std::string(kPoisoned)};
    return guard;
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  app::AppController controller_;
};

// How each relay transport of the host is made: the configured URL and, for tests, an
// extra trusted certificate authority.
struct RelayConfig {
  std::string relay_url;  // as configured, trailing '/' kept
  std::string test_ca_file;

  // Every trailing '/' removed, clock offset not measured.
  std::unique_ptr<client::transport::RelayTransport> transport() const;
};

struct AppState {
  RelayConfig relay;
  // The host's own transport, for the long poll; only its base URL is read.
  std::unique_ptr<client::transport::RelayTransport> transport;
  std::unique_ptr<ControllerLock> controller;
  RootKey root_key;
  std::filesystem::path snapshot_path;
  std::optional<std::filesystem::path> mirror_path;
  // Where attachments and chunks are kept, beside the snapshot; set on every controller.
  std::shared_ptr<app::ContentStore> content;
  // The envelopes fetched since the last save, beside the snapshot; emptied by every save.
  std::unique_ptr<app::EnvelopeJournal> journal;
  // Set once the account has been erased: from then on no save writes anything.
  std::atomic<bool> erased{false};
};

// Makes a controller's saves go through the host: the snapshot then the mirror, before
// anything it sealed leaves, and what its polls fetch go into the journal until then.
// Set on every controller the host creates, loads or restores.
void attach_durability(AppState& state, app::AppController& controller);

}  // namespace orvalin::desktop
