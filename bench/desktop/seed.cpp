// orvalin-desktop-bench-seed DATA_DIR MESSAGES RELAY_URL [inline]
// Prepares an account for the desktop benchmarks: the device key from the Secret Service
// (made when missing), a contact published on the relay, MESSAGES lines of history with
// it, sealed into DATA_DIR/orvalin-snapshot.bin with its log in segments beside it as this
// version saves it, or with "inline" all in the snapshot, as an earlier version kept it
// until its first save here. Prints the contact's account id.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "orvalin/app/content_store.hpp"
#include "orvalin/platform/json/json.hpp"
#include "orvalin/store/keychain.hpp"
#include "persistence.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  namespace desktop = orvalin::desktop;
  const bool inline_log = argc == 5 && std::string_view(argv[4]) == "inline";
  if (argc != 4 && !inline_log) {
    std::fputs("usage: orvalin-desktop-bench-seed DATA_DIR MESSAGES RELAY_URL [inline]\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t messages = std::stoul(argv[2]);
  const desktop::RelayConfig relay{argv[3], {}};
  const auto keychain = orvalin::store::OrvalinKeychainAdapter::os(orvalin::store::kService,
                                                                   orvalin::store::kAccount);
  auto key = desktop::obtain_root_key(keychain, /*account_exists=*/false);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().text.c_str());
    return 1;
  }
  auto bob = orvalin::app::AppController::create(relay.transport());
  auto alice = orvalin::app::AppController::create(relay.transport());
  (void)bob.handle_command(R"({"cmd":"publish_self"})");
  const std::string bob_id =
      orvalin::platform::json::parse(bob.handle_command(R"({"cmd":"account_id"})"))
          .value()["result"]["account_id"];
  (void)alice.handle_command(R"({"cmd":"add_contact","account_id":")" + bob_id + R"("})");
  orvalin::app::Id peer{};
  for (std::size_t i = 0; i < 32; ++i)
    peer[i] = static_cast<std::uint8_t>(std::stoi(bob_id.substr(2 * i, 2), nullptr, 16));
  for (std::size_t i = 0; i < messages; ++i)
    (void)alice.push_message(
        i % 2 == 0 ? orvalin::app::Direction::Outgoing : orvalin::app::Direction::Incoming, peer,
        "A message of ordinary length, about as long as a chat line.", std::nullopt, std::nullopt);
  desktop::AppState state;
  state.root_key = std::move(*key);
  state.snapshot_path = dir / desktop::kSnapshotFile;
  if (auto made = desktop::make_private_dirs(dir); !made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  if (!inline_log) {
    state.content = orvalin::app::folder_content_store(dir / desktop::kContentFolder);
    desktop::attach_durability(state, alice);
  }
  if (auto saved = desktop::persist_snapshot(state, alice); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return 1;
  }
  std::printf("%s\n", bob_id.c_str());
  return 0;
}
