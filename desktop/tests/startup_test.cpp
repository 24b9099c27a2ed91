// Start-up without a window: the root key, the controller from the state files, the pins
// and the relay URL.

#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include "host_test_support.hpp"
#include "orvalin/platform/files/files.hpp"

namespace orvalin::desktop {
namespace {

using namespace testing;

struct Account {
  std::string id_answer;
  std::vector<std::uint8_t> sealed;
};

// A fresh account sealed under the key of `fill`.
Account sealed_account(std::uint8_t fill) {
  auto controller = app::AppController::create(offline_relay().transport());
  Account out{controller.handle_command(R"({"cmd":"account_id"})"), {}};
  const auto key = test_key(fill);
  out.sealed = *controller.to_encrypted_snapshot(key);
  return out;
}

enum class File { Missing, Good, OtherKey, Empty, Unreadable };

struct StartupCase {
  const char* name;
  File primary;
  File mirror;
  // Which account comes up: the primary's, the mirror's or a fresh one.
  enum { Primary, Mirror, Fresh, Refused } outcome;
  const char* line;         // the start of the one line written, or "" for none
  const char* moved_aside;  // the name the primary is kept under, or ""
};

class StartupTable : public ::testing::TestWithParam<StartupCase> {};

void place(File kind, const fs::path& path, const Account& good, const Account& other) {
  switch (kind) {
    case File::Missing:
      return;
    case File::Good:
      return put_file(path, good.sealed);
    case File::OtherKey:
      return put_file(path, other.sealed);
    case File::Empty:
      return put_file(path, {});
    case File::Unreadable:
      // A folder where the file should be: opening it for reading works, reading fails.
      // (Tests run as root here, so permission bits would not stop a read.)
      fs::create_directories(path);
      return;
  }
}

TEST_P(StartupTable, ControllerComesFromTheRightFile) {
  const StartupCase& c = GetParam();
  ScratchDir dir;
  const Account primary = sealed_account(1);
  const Account mirror = sealed_account(1);
  const Account foreign = sealed_account(2);
  const fs::path snapshot = dir.path() / "data" / "orvalin-snapshot.bin";
  const fs::path mirror_path = dir.path() / "local" / "orvalin-account.mirror";
  place(c.primary, snapshot, primary, foreign);
  place(c.mirror, mirror_path, mirror, foreign);
  const auto primary_before =
      c.primary == File::Unreadable ? std::vector<std::uint8_t>{} : file_bytes(snapshot);
  const auto mirror_before =
      c.mirror == File::Unreadable ? std::vector<std::uint8_t>{} : file_bytes(mirror_path);

  Lines lines;
  auto state = start(dir.path(), 1, lines);
  if (c.outcome == StartupCase::Refused) {
    ASSERT_FALSE(state.ok());
    EXPECT_TRUE(state.error().starts_with("cannot read the account's state file")) << state.error();
    EXPECT_TRUE(fs::is_directory(snapshot) || file_bytes(snapshot) == primary_before);
    EXPECT_TRUE(fs::is_directory(mirror_path) || file_bytes(mirror_path) == mirror_before);
    EXPECT_TRUE(lines.said.empty());
    return;
  }
  ASSERT_TRUE(state.ok()) << state.error();
  const std::string id = account_id(**state);
  switch (c.outcome) {
    case StartupCase::Primary:
      EXPECT_EQ(id, primary.id_answer);
      break;
    case StartupCase::Mirror:
      EXPECT_EQ(id, mirror.id_answer);
      break;
    default:
      EXPECT_NE(id, primary.id_answer);
      EXPECT_NE(id, mirror.id_answer);
      EXPECT_NE(id, foreign.id_answer);
  }
  if (*c.line == '\0') {
    EXPECT_TRUE(lines.said.empty()) << lines.said.front();
  } else {
    ASSERT_EQ(lines.said.size(), 1u);
    EXPECT_TRUE(lines.said[0].starts_with(c.line)) << lines.said[0];
  }
  if (*c.moved_aside != '\0') {
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_EQ(file_bytes(dir.path() / "data" / c.moved_aside), primary_before)
        << "the primary is kept, byte for byte";
  }
  // Start-up writes nothing back and never touches the mirror.
  EXPECT_EQ(file_bytes(mirror_path), mirror_before);
  EXPECT_FALSE(fs::exists(platform::files::temporary_path(snapshot)));
  if (*c.moved_aside == '\0' && c.primary != File::Missing) {
    EXPECT_EQ(file_bytes(snapshot), primary_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupTable,
    ::testing::Values(
        StartupCase{"NoFiles", File::Missing, File::Missing, StartupCase::Fresh, "", ""},
        StartupCase{"PrimaryOpens", File::Good, File::OtherKey, StartupCase::Primary, "", ""},
        StartupCase{"PrimaryMissingMirrorHeals", File::Missing, File::Good, StartupCase::Mirror,
                    "primary snapshot missing — self-healed from the durable mirror", ""},
        StartupCase{"PrimaryOtherKeyMirrorHeals", File::OtherKey, File::Good, StartupCase::Mirror,
                    "snapshot unreadable under the current key — preserved at ",
                    "orvalin-snapshot.unreadable"},
        StartupCase{"EmptyPrimaryMirrorHeals", File::Empty, File::Good, StartupCase::Mirror,
                    "snapshot unreadable under the current key — preserved at ",
                    "orvalin-snapshot.unreadable"},
        StartupCase{"NeitherOpens", File::OtherKey, File::OtherKey, StartupCase::Fresh,
                    "snapshot unreadable under the current key — preserved at ",
                    "orvalin-snapshot.unreadable"},
        StartupCase{"PrimaryMissingMirrorOtherKey", File::Missing, File::OtherKey,
                    StartupCase::Fresh, "", ""},
        StartupCase{"PrimaryUnreadable", File::Unreadable, File::Good, StartupCase::Refused, "",
                    ""},
        StartupCase{"MirrorUnreadable", File::Missing, File::Unreadable, StartupCase::Refused, "",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupTest, FilesMovedAsideNeverReplaceEarlierOnes) {
  ScratchDir dir;
  const fs::path data = dir.path() / "data";
  std::vector<std::vector<std::uint8_t>> kept;
  for (std::uint8_t round = 0; round < 3; ++round) {
    kept.push_back(sealed_account(static_cast<std::uint8_t>(10 + round)).sealed);
    put_file(data / "orvalin-snapshot.bin", kept.back());
    Lines lines;
    ASSERT_TRUE(start(dir.path(), 1, lines).ok());
  }
  EXPECT_EQ(file_bytes(data / "orvalin-snapshot.unreadable"), kept[0]);
  EXPECT_EQ(file_bytes(data / "orvalin-snapshot.1.unreadable"), kept[1]);
  EXPECT_EQ(file_bytes(data / "orvalin-snapshot.2.unreadable"), kept[2]);
}

TEST(StartupTest, WithoutMirrorPathAnUnopenablePrimaryStartsFresh) {
  ScratchDir dir;
  put_file(dir.path() / "data" / "orvalin-snapshot.bin", sealed_account(2).sealed);
  Lines lines;
  ASSERT_TRUE(start(dir.path(), 1, lines, /*with_mirror=*/false).ok());
  ASSERT_EQ(lines.said.size(), 1u);
  EXPECT_TRUE(lines.said[0].ends_with(" and starting fresh"));
}

TEST(StartupTest, DataDirectoryIsPrivate) {
  ScratchDir dir;
  Lines lines;
  ASSERT_TRUE(start(dir.path(), 1, lines).ok());
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
}

TEST(StartupTest, RelayUrlFromTheEnvironment) {
  const std::string invalid = "https://\xff\xfe";
  EXPECT_EQ(relay_url_from(nullptr, "https://d.example"), "https://d.example");
  EXPECT_EQ(relay_url_from("", "https://d.example"), "");
  EXPECT_EQ(relay_url_from("http://127.0.0.1:8787/", "https://d.example"),
            "http://127.0.0.1:8787/");
  EXPECT_EQ(relay_url_from(invalid.c_str(), "https://d.example"), "https://d.example");
  // Transports drop every trailing '/'; slashes only leave nothing.
  EXPECT_EQ((RelayConfig{"https://r.example//", {}}.transport()->base_url()), "https://r.example");
  EXPECT_EQ((RelayConfig{"///", {}}.transport()->base_url()), "");
}

TEST(StartupTest, PinsOnlyForTheBuiltInRelayAndNeverReplaced) {
  const std::string vrf(64, 'a');
  const std::string log = std::string(62, '0') + "Ff";
  const BuiltIns built{"https://relay.example", vrf, log};
  struct Case {
    const char* url;
    bool preset;
    bool pinned;
  };
  for (const Case c :
       {Case{"https://relay.example", false, true}, Case{"https://relay.example/", false, false},
        Case{"", false, false}, Case{"https://relay.example", true, true},
        Case{"https://other.example", true, true}}) {
    SCOPED_TRACE(std::string(c.url) + (c.preset ? " preset" : ""));
    auto controller = app::AppController::create(offline_relay().transport());
    if (c.preset) {
      controller.kt_vrf_pin = std::vector<std::uint8_t>(32, 7);
      controller.kt_log_pin = test_key(7);
    }
    install_pins(controller, c.url, built);
    EXPECT_EQ(controller.kt_vrf_pin.has_value(), c.pinned);
    EXPECT_EQ(controller.kt_log_pin.has_value(), c.pinned);
    if (c.preset) {
      EXPECT_EQ(*controller.kt_vrf_pin, std::vector<std::uint8_t>(32, 7));
      EXPECT_EQ(*controller.kt_log_pin, test_key(7));
    } else if (c.pinned) {
      EXPECT_EQ(*controller.kt_vrf_pin, std::vector<std::uint8_t>(32, 0xaa));
      EXPECT_EQ((*controller.kt_log_pin)[31], 0xff);
    }
  }
  EXPECT_FALSE(decode_hex32(std::string(63, '0') + "g"));
  EXPECT_FALSE(decode_hex32(std::string(62, '0')));
}

// Run last in this binary: it points libsecret at a bus that does not exist.
TEST(StartupZKeychainTest, KeychainRefusalSaysTheTruthAndTouchesNothing) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvalin-test-bus", 1);
  const auto keychain = store::OrvalinKeychainAdapter::os(store::kService, "device-root");
  static const BuiltIns none{};
  const Account account = sealed_account(1);
  struct Case {
    const char* name;
    const char* file;  // the account's file that exists, or nullptr for none
    const char* advice;
  };
  // What to do comes first; what failed follows below it.
  constexpr const char* kExisting =
      "Start and unlock the Secret Service that keeps your account's device key (gnome-keyring, "
      "or KeePassXC with its Secret Service integration), then relaunch Orvalin. Orvalin does not "
      "start fresh over your existing account.";
  constexpr const char* kDetail =
      "\n\nDetail: cannot read the device key from the OS keychain: keychain backend error: ";
  for (const Case c :
       {Case{"snapshot", "data/orvalin-snapshot.bin", kExisting},
        Case{"mirror only", "local/orvalin-account.mirror", kExisting},
        Case{"no account", nullptr,
             "Start a Secret Service (gnome-keyring, from the package of that name, or KeePassXC "
             "with its Secret Service integration turned on), unlock it when it asks, and "
             "relaunch Orvalin: it seals your account with a device key kept there. No account "
             "was created."}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::create_directories(dir.path() / "data");
    if (c.file != nullptr) put_file(dir.path() / c.file, account.sealed);
    StartupInputs inputs;
    inputs.relay = offline_relay();
    inputs.data_dir = dir.path() / "data";
    inputs.local_data_dir = dir.path() / "local";
    inputs.keychain = &keychain;
    inputs.built_ins = &none;
    auto state = prepare_state(inputs);
    ASSERT_FALSE(state.ok());
    EXPECT_TRUE(state.error().starts_with(std::string(c.advice) + kDetail)) << state.error();
    // Nothing was made or changed: the account's file, if any, is all there is.
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_regular_file()) left.push_back(fs::relative(entry.path(), dir.path()));
    EXPECT_EQ(left, c.file != nullptr ? std::vector<fs::path>{c.file} : std::vector<fs::path>{});
    if (c.file != nullptr) {
      EXPECT_EQ(file_bytes(dir.path() / c.file), account.sealed);
    }
  }
}

}  // namespace
}  // namespace orvalin::desktop
