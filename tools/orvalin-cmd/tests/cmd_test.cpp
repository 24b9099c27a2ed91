// The pieces of orvalin-cmd that need no relay: the save rule, the state directory, and
// the command reader's refusals as the tool's user sees them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvalin/app/controller.hpp"
#include "orvalin/client/transport.hpp"
#include "orvalin/test_support/files.hpp"
#include "state_dir.hpp"

namespace orvalin::tools {
namespace {

namespace fs = std::filesystem;

struct SaveCase {
  const char* request;
  bool dirty;
  bool saved;
};

TEST(SaveRule, FollowsTheCommandNameAndTheDirtyFlag) {
  const std::string peer(64, 'a');
  const SaveCase cases[] = {
      {R"({"cmd":"poll"})", false, false},
      {R"({"cmd":"poll"})", true, true},
      {R"({"cmd":"account_id"})", false, false},
      {R"({"cmd":"log"})", true, true},
      {R"({"cmd":"mark_read","peer":"x"})", false, false},
      {R"({"cmd":"mark_read","peer":"x"})", true, true},
      {R"({"cmd":"backup_export","passphrase":"long enough"})", false, false},
      {R"({"cmd":"send","peer":"x","text":"hi"})", false, true},
      // A request that names a state-changing command is saved even when it does not parse.
      {R"({"cmd":"send"})", false, true},
      {R"({"cmd":"delete_for_everyone","peer":[]})", false, true},
      // The command reader ignores a repeated member that is no argument, so the request
      // still runs and its change must be saved.
      {R"({"cmd":"set_verified","peer":"x","note":1,"note":2})", false, true},
      {"  {\"cmd\":\"unblock\"}\r\n", false, true},
      // Not a state-changing name, or not JSON at all.
      {R"({"cmd":"Send"})", false, false},
      {R"({"cmd":"send","cmd":"send"})", false, false},
      {R"(["send"])", false, false},
      {"not json", false, false},
      {"", false, false},
      {"\xEF\xBB\xBF{\"cmd\":\"send\"}", false, false},
      // "poll" is saved only through the flag, whatever else the body holds.
      {R"({"cmd":"poll","cmd2":"send"})", false, false},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(std::string(c.request) + (c.dirty ? " (dirty)" : ""));
    EXPECT_EQ(should_save(c.request, c.dirty), c.saved);
  }
}

// Stated the other way round: every command except the read-only ones and "poll" is saved
// by its name alone, so a misspelt entry in the tool's list cannot hide.
TEST(SaveRule, EveryCommandButTheReadOnlyOnesIsSavedByName) {
  const std::set<std::string_view> not_by_name = {
      "account_id", "can_send",           "history",   "log",           "decisions",
      "poll",       "conversation_flags", "mark_read", "backup_export", "safety_number",
      "contacts",   "history_page",       "file",      "conversations"};
  for (const std::string_view name : app::kCommandNames) {
    SCOPED_TRACE(name);
    const std::string request = "{\"cmd\":\"" + std::string(name) + "\"}";
    EXPECT_EQ(should_save(request, false), !not_by_name.contains(name));
  }
}

class StateDirTest : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static void write_plain(const fs::path& path, const std::string& bytes, unsigned mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  test_support::TempDir temp_{"orvalin-cmd-test"};
  const fs::path root_ = temp_.path();
};

TEST_F(StateDirTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  const fs::path dir = root_ / "state";
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  const fs::path file = dir / kSnapshotFile;
  // A stale temporary file from a crash, left with loose bits, is taken over.
  write_plain(dir / "orvalin-snapshot.tmp", "stale", 0644);

  const std::vector<std::uint8_t> first = {1, 2, 3}, second = {9};
  ASSERT_TRUE(write_file_atomically(file, first).ok());
  ASSERT_TRUE(write_file_atomically(file, second).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir / "orvalin-snapshot.tmp"));
  auto read = read_snapshot(dir);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_TRUE(std::ranges::equal((*read)->span(), second));
}

TEST_F(StateDirTest, FailedWriteKeepsThePreviousFile) {
  const fs::path dir = root_ / "state";
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  const fs::path file = dir / kSnapshotFile;
  ASSERT_TRUE(write_file_atomically(file, std::vector<std::uint8_t>{7}).ok());
  // A directory in the temporary file's place makes the write fail.
  fs::create_directory(dir / "orvalin-snapshot.tmp");
  fs::create_directory(dir / "orvalin-snapshot.tmp" / "x");
  EXPECT_FALSE(write_file_atomically(file, std::vector<std::uint8_t>{8}).ok());
  auto read = read_snapshot(dir);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE(std::ranges::equal((*read)->span(), std::vector<std::uint8_t>{7}));
}

TEST_F(StateDirTest, RootKeyIsProvisionedOnceAndReadBack) {
  const fs::path dir = root_ / "state";
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  auto missing = read_root_key(dir);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto made = provision_root_key(dir);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(dir / kRootKeyFile), 0600u);
  auto again = read_root_key(dir);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE(**again == *made);
}

TEST_F(StateDirTest, MissingParentsAreMadeForTheOwnerAlone) {
  const fs::path dir = root_ / "new" / "parents" / "state";
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  for (const fs::path& made : {root_ / "new", root_ / "new" / "parents", dir})
    EXPECT_EQ(mode_of(made), 0700u) << made;
  write_plain(root_ / "plain", "x", 0600);
  const auto under_a_file = prepare_state_dir(root_ / "plain" / "state");
  ASSERT_FALSE(under_a_file.ok());
  EXPECT_NE(under_a_file.error().find("plain"), std::string::npos) << under_a_file.error();
}

TEST_F(StateDirTest, RefusesPlacesOthersCanReach) {
  const fs::path open_dir = root_ / "open";
  fs::create_directory(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  EXPECT_FALSE(prepare_state_dir(open_dir).ok());
  EXPECT_EQ(mode_of(open_dir), 0755u);  // refused, not changed behind the user's back

  const fs::path file_dir = root_ / "file";
  write_plain(file_dir, "x", 0600);
  EXPECT_FALSE(prepare_state_dir(file_dir).ok());

  const fs::path dir = root_ / "state";
  ASSERT_TRUE(prepare_state_dir(dir).ok());
  const fs::path key = dir / kRootKeyFile;
  struct KeyCase {
    std::string bytes;
    unsigned mode;
  };
  const KeyCase bad_keys[] = {
      {std::string(32, 'k'), 0644},  // readable by others
      {std::string(31, 'k'), 0600},  // one byte short
      {std::string(33, 'k'), 0600},  // one byte extra
      {"", 0600},
  };
  for (const KeyCase& c : bad_keys) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes, mode " + std::to_string(c.mode));
    write_plain(key, c.bytes, c.mode);
    EXPECT_FALSE(read_root_key(dir).ok());
  }
  fs::remove(key);
  fs::create_symlink(dir / "elsewhere", key);
  EXPECT_FALSE(read_root_key(dir).ok());
}

// Every refusal of the command reader, and the argument checks that come before any relay
// call, as the exact answer text. The transport points at a closed port: none of these
// requests may reach it.
TEST(CommandAnswers, RefusalsAndEarlyChecks) {
  auto controller = app::AppController::create(
      std::make_unique<client::transport::RelayTransport>("http://127.0.0.1:9"));
  const std::string id(64, 'a');
  const std::string upper(64, 'A');
  const std::string malformed = R"({"ok":false,"error":"malformed or unknown command"})";
  const std::string bad_id = R"({"ok":false,"error":"account id must be 32-byte lowercase hex"})";
  const std::string no_session =
      R"({"ok":false,"error":"no session or contact card for that peer"})";
  const std::string unit = R"({"ok":true,"result":null})";
  const std::string empty_log = R"({"ok":true,"result":{"messages":[]}})";
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"", malformed},
      {"null", malformed},
      {R"("poll")", malformed},
      {"5", malformed},
      {"[]", malformed},
      {R"(["log"])", malformed},
      {"{}", malformed},
      {R"({"cmd":"Log"})", malformed},
      {R"({"cmd":" log"})", malformed},
      {R"({"cmd":5})", malformed},
      {R"({"cmd":null})", malformed},
      {R"({"cmd":"log","cmd":"log"})", malformed},
      {R"({"cmd":"log"}x)", malformed},
      {R"({"cmd":"log"}{"cmd":"log"})", malformed},
      {"\xEF\xBB\xBF{\"cmd\":\"log\"}", malformed},
      {R"({"cmd":"log")", malformed},
      {R"({"cmd":"send","peer":")" + id + R"("})", malformed},
      {R"({"cmd":"send","peer":")" + id + R"(","text":"a","text":"b"})", malformed},
      {R"({"cmd":"send","peer":")" + id + R"(","text":7})", malformed},
      {R"({"cmd":"set_disappearing","peer":")" + id + R"(","secs":3600.0})", malformed},
      {R"({"cmd":"set_disappearing","peer":")" + id + R"(","secs":-1})", malformed},
      {R"({"cmd":"set_disappearing","peer":")" + id + R"(","secs":1e3})", malformed},
      {R"({"cmd":"set_disappearing","peer":")" + id + R"(","secs":"3600"})", malformed},
      {R"({"cmd":"set_pinned","peer":")" + id + R"(","on":1})", malformed},
      {R"({"cmd":"set_read_receipts","on":"true"})", malformed},
      {R"({"cmd":"decisions","peer":7})", malformed},
      {R"({"cmd":"create_group","name":"x","members":[1]})", malformed},
      {R"({"cmd":"add_contact"})", malformed},
      {R"({"cmd":"add_contact","account_id":null})", malformed},
      // Accepted by the reader.
      {"{\"cmd\":\"log\"}\n", empty_log},
      {" \t{\"cmd\":\"log\"}\r\n", empty_log},
      {R"({"cmd":"log","x":[1,2],"x":{}})", empty_log},
      {R"({"cmd":"set_verified","peer":")" + upper + R"("})", unit},
      {R"({"cmd":"unset_verified","peer":")" + id + R"("})", unit},
      {R"({"cmd":"can_send","peer":"zz"})", R"({"ok":true,"result":{"can_send":false}})"},
      {R"({"cmd":"can_send","peer":")" + id + R"("})",
       R"({"ok":true,"result":{"can_send":false}})"},
      // Id checks and look-ups that answer before any relay call.
      {R"({"cmd":"set_verified","peer":")" + id.substr(1) + R"("})", bad_id},
      {R"({"cmd":"set_verified","peer":")" + id + R"(a"})", bad_id},
      {R"({"cmd":"add_contact","account_id":"0x)" + id.substr(2) + R"("})", bad_id},
      {R"({"cmd":"add_contact","account_id":" )" + id.substr(1) + R"("})", bad_id},
      {R"({"cmd":"send","peer":")" + std::string(64, 'g') + R"(","text":"x"})", bad_id},
      {R"({"cmd":"safety_number","peer":")" + id + R"("})", no_session},
      {R"({"cmd":"send","peer":")" + id + R"(","text":"x"})", no_session},
      {R"({"cmd":"claim_username","username":"  AB "})",
       R"({"ok":true,"result":{"status":"rejected","username":"ab"}})"},
      {R"({"cmd":"add_by_pairing","code":"-- --"})",
       R"({"ok":false,"error":"client error: no contact card in the directory"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(controller.handle_command(c.request), c.answer);
  }
  EXPECT_FALSE(controller.dirty);
}

}  // namespace
}  // namespace orvalin::tools
