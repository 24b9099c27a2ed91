#pragma once

// The start-up decisions of the desktop host that need no window: the relay URL, the root
// key, the controller from the state files, the key-transparency pins and the shared
// state built from them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "orvalin/result.hpp"
#include "orvalin/store/keychain.hpp"

namespace orvalin::desktop {

// One diagnostic line, without the "orvalin-desktop: " prefix and the line break.
using Say = std::function<void(const std::string&)>;
// Writes "orvalin-desktop: " and the line to standard error.
void say_on_stderr(const std::string& line);

// The built-in relay and the key-transparency keys pinned for it, fixed when the program
// is built. A pin that is not 64 hex digits installs nothing.
struct BuiltIns {
  std::string default_relay_url;
  std::string vrf_pin_hex;
  std::string log_pin_hex;
};
const BuiltIns& built_ins();

// The value of ORVALIN_RELAY_URL when it is set and valid UTF-8 (the empty text
// included), else the default.
std::string relay_url_from(const char* env_value, std::string_view default_url);

// 64 hex digits in either case as 32 bytes; anything else is nothing.
std::optional<std::array<std::uint8_t, 32>> decode_hex32(std::string_view hex);

struct StatePaths {
  std::filesystem::path snapshot;
  std::optional<std::filesystem::path> mirror;
};

StatePaths state_paths(const std::filesystem::path& data_dir,
                       const std::optional<std::filesystem::path>& local_data_dir);

// Whether an account may be there: the snapshot or the mirror exists, or cannot be looked at.
bool account_exists(const StatePaths& paths);

// Why start-up cannot have the device key, in the user's words; `not_unlocked` when a
// Secret Service runs but its keyring stayed locked, which trying again can mend.
struct KeyRefusal {
  std::string text;
  bool not_unlocked = false;
};

// The root key from the keychain; only a missing entry makes a new one. Every other
// error refuses to start, and says the truth, what to do first and then what failed: with
// an account, that it is not started fresh over; without one, that the device key needs a
// Secret Service and how to get one, or, where one runs, that its keyring was not unlocked.
Result<RootKey, KeyRefusal> obtain_root_key(const store::OrvalinKeychainAdapter& keychain,
                                            bool account_exists);

// The controller the state files hold, healed from the mirror when the primary is
// missing or does not open, else a fresh account. A primary that does not open is moved
// aside under a name no earlier file has. Only a missing file means no file: any other
// error reading one that is consulted refuses, and nothing is changed.
Result<app::AppController, std::string> load_controller(const StatePaths& paths,
                                                        const RootKey& root_key,
                                                        const RelayConfig& relay, const Say& say);

// The pins of the built-in relay, only when the configured URL is exactly its URL and
// only where the controller holds no pin of that kind.
void install_pins(app::AppController& controller, std::string_view relay_url,
                  const BuiltIns& built_ins);

struct StartupInputs {
  RelayConfig relay;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> local_data_dir;
  const store::OrvalinKeychainAdapter* keychain = nullptr;
  // The key when it was obtained already, before anything else was written.
  std::optional<RootKey> root_key;
  const BuiltIns* built_ins = nullptr;
  Say say = say_on_stderr;
};

// Steps from the data directories to the registered state: directories, root key,
// controller, pins, and the controller's durability hook.
Result<std::shared_ptr<AppState>, std::string> prepare_state(const StartupInputs& inputs);

}  // namespace orvalin::desktop
