#include "startup.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "orvalin/platform/crypto/random.hpp"
#include "orvalin/platform/files/files.hpp"
#include "persistence.hpp"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

// What a refusal to start tells first, before what failed: an account that exists must
// not be replaced by a fresh one; without one, what is missing is a Secret Service.
constexpr std::string_view kRefusal =
    "Start and unlock the Secret Service that keeps your account's device key (gnome-keyring, "
    "or KeePassXC with its Secret Service integration), then relaunch Orvalin. Orvalin does not "
    "start fresh over your existing account.";
constexpr std::string_view kNoSecretService =
    "Start a Secret Service (gnome-keyring, from the package of that name, or KeePassXC with its "
    "Secret Service integration turned on), unlock it when it asks, and relaunch Orvalin: it "
    "seals your account with a device key kept there. No account was created.";
// A Secret Service runs, but the keyring stayed locked (its prompt was dismissed): the
// user can mend that at once, so what to do is to try again.
constexpr std::string_view kNotUnlocked =
    "Your keyring was not unlocked, so Orvalin cannot read your account's device key. Try "
    "again and unlock the keyring when it asks. Orvalin does not start fresh over your "
    "existing account.";
constexpr std::string_view kNotUnlockedNoAccount =
    "Your keyring was not unlocked, so Orvalin cannot keep the device key that seals your "
    "account there. Try again and unlock the keyring when it asks. No account was created.";

// What reading one state file found.
struct ReadOutcome {
  enum Kind { Missing, Failed, Read } kind = Missing;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

ReadOutcome read_state_file(const fs::path& path) {
  // Far above any snapshot: the log with its attachments is held in memory anyway. The
  // content is sealed, so a file others could read is still opened.
  constexpr std::size_t kMaxSnapshotBytes = std::size_t{4} << 30;
  auto read = files::read_file(path, {.max_bytes = kMaxSnapshotBytes, .owner_only = false});
  if (!read) return {ReadOutcome::Failed, {}, read.error().text};
  if (!*read) return {ReadOutcome::Missing, {}, {}};
  return {ReadOutcome::Read, std::move(**read), {}};
}

[[nodiscard]] std::optional<app::AppController> open_snapshot(const ReadOutcome& file,
                                                              const RootKey& key,
                                                              const RelayConfig& relay) {
  if (file.kind != ReadOutcome::Read) return std::nullopt;
  auto opened =
      app::AppController::from_encrypted_snapshot(relay.transport(), file.bytes, key.span());
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::string refuse_unreadable(const std::string& error) {
  return "cannot read the account's state file (" + error +
         "). Refusing to start fresh and overwrite your existing Orvalin account. Make the "
         "file readable and relaunch Orvalin.";
}

// The snapshot's name with the extension "unreadable"; when that exists, a number goes
// before the extension, so that a file moved aside earlier is never replaced.
Result<fs::path, std::string> move_aside(const fs::path& snapshot) {
  for (unsigned n = 0;; ++n) {
    fs::path target = snapshot;
    target.replace_extension(n == 0 ? std::string("unreadable")
                                    : std::to_string(n) + ".unreadable");
    if (::renameat2(AT_FDCWD, snapshot.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      files::UniqueFd dir(
          ::open(snapshot.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.ok()) ::fsync(dir.get());
      return target;
    }
    if (errno != EEXIST) return Err{std::string(std::strerror(errno))};
  }
}

}  // namespace

void say_on_stderr(const std::string& line) {
  std::fprintf(stderr, "orvalin-desktop: %s\n", line.c_str());
}

std::string relay_url_from(const char* env_value, std::string_view default_url) {
  if (env_value != nullptr && g_utf8_validate(env_value, -1, nullptr)) return env_value;
  return std::string(default_url);
}

std::optional<std::array<std::uint8_t, 32>> decode_hex32(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = digit(hex[2 * i]);
    const int low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

bool account_exists(const StatePaths& paths) {
  const auto present = [](const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // A file that cannot even be looked at may well be an account.
    return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
  };
  return present(paths.snapshot) || (paths.mirror && present(*paths.mirror));
}

Result<RootKey, KeyRefusal> obtain_root_key(const store::OrvalinKeychainAdapter& keychain,
                                            bool account_exists) {
  const auto refuse = [account_exists](std::string_view what, const store::KeychainError& error) {
    const bool not_unlocked = error.kind == store::KeychainErrorKind::NotUnlocked;
    const std::string_view advice = not_unlocked
                                        ? (account_exists ? kNotUnlocked : kNotUnlockedNoAccount)
                                        : (account_exists ? kRefusal : kNoSecretService);
    return Err{KeyRefusal{std::string(advice) + "\n\nDetail: " + std::string(what) + error.text(),
                          not_unlocked}};
  };
  auto key = keychain.root_key();
  if (key) return std::move(*key);
  if (key.error().kind != store::KeychainErrorKind::NotFound)
    return refuse("cannot read the device key from the OS keychain: ", key.error());
  RootKey fresh = platform::crypto::random_secret<32>();
  if (auto stored = keychain.provision_root_key(fresh.span()); !stored)
    return refuse("cannot keep a new device key in the OS keychain: ", stored.error());
  return fresh;
}

Result<app::AppController, std::string> load_controller(const StatePaths& paths,
                                                        const RootKey& root_key,
                                                        const RelayConfig& relay, const Say& say) {
  const ReadOutcome primary = read_state_file(paths.snapshot);
  if (primary.kind == ReadOutcome::Failed) return Err{refuse_unreadable(primary.error)};
  if (auto loaded = open_snapshot(primary, root_key, relay)) return std::move(*loaded);

  // The mirror is the only other copy: it is read before anything happens to the
  // primary, and a mirror that cannot be read stops start-up like the primary would.
  ReadOutcome mirror;
  if (paths.mirror) mirror = read_state_file(*paths.mirror);
  if (mirror.kind == ReadOutcome::Failed) return Err{refuse_unreadable(mirror.error)};
  std::optional<app::AppController> healed = open_snapshot(mirror, root_key, relay);

  if (primary.kind == ReadOutcome::Missing) {
    if (healed) {
      say("primary snapshot missing — self-healed from the durable mirror");
      return std::move(*healed);
    }
    return app::AppController::create(relay.transport());
  }

  // The primary was read and does not open: keep it, under a name of its own.
  auto moved = move_aside(paths.snapshot);
  if (healed) {
    if (moved)
      say("snapshot unreadable under the current key — preserved at " + moved->string() +
          "; self-healed from the durable mirror");
    else
      say("snapshot unreadable and could not be preserved (" + moved.error() +
          ") — self-healed from the durable mirror");
    return std::move(*healed);
  }
  if (moved)
    say("snapshot unreadable under the current key — preserved at " + moved->string() +
        " and starting fresh");
  else
    say("snapshot unreadable and could not be preserved (" + moved.error() + ") — starting fresh");
  return app::AppController::create(relay.transport());
}

void install_pins(app::AppController& controller, std::string_view relay_url,
                  const BuiltIns& built_ins) {
  if (built_ins.default_relay_url.empty() || relay_url != built_ins.default_relay_url) return;
  if (const auto vrf = decode_hex32(built_ins.vrf_pin_hex); vrf && !controller.kt_vrf_pin)
    controller.kt_vrf_pin = std::vector<std::uint8_t>(vrf->begin(), vrf->end());
  if (const auto log = decode_hex32(built_ins.log_pin_hex); log && !controller.kt_log_pin)
    controller.kt_log_pin = *log;
}

StatePaths state_paths(const fs::path& data_dir, const std::optional<fs::path>& local_data_dir) {
  StatePaths paths{data_dir / kSnapshotFile, std::nullopt};
  if (local_data_dir) paths.mirror = *local_data_dir / kMirrorFile;
  return paths;
}

Result<std::shared_ptr<AppState>, std::string> prepare_state(const StartupInputs& inputs) {
  StatePaths paths = state_paths(inputs.data_dir, inputs.local_data_dir);
  auto root_key = inputs.root_key ? Result<RootKey, KeyRefusal>(RootKey(inputs.root_key->span()))
                                  : obtain_root_key(*inputs.keychain, account_exists(paths));
  if (!root_key) return Err{std::move(root_key).error().text};
  // A directory that cannot be made is reported by the first save.
  (void)make_private_dirs(inputs.data_dir);
  auto controller = load_controller(paths, *root_key, inputs.relay, inputs.say);
  if (!controller) return Err{std::move(controller).error()};
  // Opened (and made) only once the account is known to open, so a refused start-up
  // leaves the folder as it was.
  auto journal = app::EnvelopeJournal::open(inputs.data_dir / kJournalFile);
  if (!journal) return Err{std::move(journal).error()};
  install_pins(*controller, inputs.relay.relay_url, *inputs.built_ins);

  auto state = std::make_shared<AppState>();
  state->relay = inputs.relay;
  state->transport = inputs.relay.transport();
  state->root_key = std::move(*root_key);
  state->snapshot_path = std::move(paths.snapshot);
  state->mirror_path = std::move(paths.mirror);
  state->content = app::folder_content_store(inputs.data_dir / kContentFolder);
  state->journal = std::make_unique<app::EnvelopeJournal>(std::move(*journal));
  state->controller = std::make_unique<ControllerLock>(std::move(*controller));
  auto guard = state->controller->lock();
  attach_durability(*state, **guard);
  // Fetched before the last run ended, perhaps already dropped by the relay.
  app::AppController& held = **guard;
  held.replay_journal(state->journal->kept(), state->journal->proof_time(),
                      state->journal->poll_ended());
  if (!state->journal->kept().empty()) {
    held.dirty = false;
    if (auto saved = persist_snapshot(*state, held); !saved) return Err{saved.error()};
  }
  return state;
}

}  // namespace orvalin::desktop
