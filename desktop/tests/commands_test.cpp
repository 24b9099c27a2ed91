// The native command bodies and the saves they make, against controllers whose relay is
// unreachable.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "commands.hpp"
#include "host_test_support.hpp"
#include "orvalin/app/helpers.hpp"
#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/json/json.hpp"
#include "persistence.hpp"

namespace orvalin::desktop {
namespace {

using namespace testing;

// Gives each test its own account in its own scratch folder. The tests send commands through ask
// and then look at the snapshot, the mirror or the controller in memory.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here also keeps the test body from running, so no test meets an empty
    // state_.
    auto started = start(dir_.path(), 1, lines_);
    ASSERT_TRUE(started.ok()) << started.error();
    state_ = *started;
  }
  fs::path snapshot() const { return state_->snapshot_path; }
  fs::path mirror() const { return *state_->mirror_path; }
  // Passes when the command body gives an answer at all. A request that is refused still counts,
  // as its error is inside the JSON: the text "not json" goes through here too.
  std::string ask(const std::string& body) {
    auto answer = command_body(*state_, body);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : std::string();
  }
  // The account the snapshot file holds, opened under the state's key.
  std::string saved_account_id(const fs::path& path) {
    // Opening the file under the state's key shows that it is sealed for this device as well as
    // whose account it holds. The result is the whole JSON answer, so compare it only with another
    // answer to account_id.
    auto opened = app::AppController::from_encrypted_snapshot(
        offline_relay().transport(), file_bytes(path), state_->root_key.span());
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? opened->handle_command(R"({"cmd":"account_id"})") : std::string();
  }

  // Members are destroyed in reverse order, so the fixture lets go of the state before the scratch
  // folder.
  ScratchDir dir_;
  Lines lines_;
  std::shared_ptr<AppState> state_;
};

TEST_F(HostTest, SavesFollowTheCommandAndTheDirtyFlag) {
  const std::string peer(64, 'a');
  struct Case {
    std::string body;
    bool saved;
  };
  // The rows run in order on one controller: the block row has to come before the send that relies
  // on it. The last row must be one that saves, because the checks after the loop read the files
  // it leaves.
  const Case cases[] = {
      {R"({"cmd":"account_id"})", false},
      {R"({"cmd":"history","peer":")" + peer + R"("})", false},
      {R"({"cmd":"backup_export","passphrase":"long enough"})", false},
      {"not json", false},
      {R"({"cmd":"mute","peer":")" + peer + R"("})", true},
      // A state-changing name is saved even when the request is not a valid command.
      {R"({"cmd":"send"})", true},
      // A poll that reached nothing changed nothing.
      {R"({"cmd":"poll"})", false},
      {R"({"cmd":"block","peer":")" + peer + R"("})", true},
      // Sending to a blocked contact fails and is still saved.
      {R"({"cmd":"send","peer":")" + peer + R"(","text":"hi"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // With both files gone beforehand, finding one afterwards means that this very command wrote
    // it.
    fs::remove(snapshot());
    fs::remove(mirror());
    ask(c.body);
    EXPECT_EQ(fs::exists(snapshot()), c.saved);
    EXPECT_EQ(fs::exists(mirror()), c.saved);
  }
  EXPECT_EQ(file_bytes(snapshot()), file_bytes(mirror()));
  EXPECT_EQ(mode_of(snapshot()), 0600u);
  EXPECT_EQ(mode_of(mirror()), 0600u);
  EXPECT_EQ(mode_of(mirror().parent_path()), 0700u);
  // A finished save leaves nothing under the temporary name.
  EXPECT_FALSE(fs::exists(platform::files::temporary_path(snapshot())));
}

TEST_F(HostTest, ADirtyReadOnlyCommandIsSavedAndTheFlagCleared) {
  {
    // The block ends the lock before ask runs, since command_body takes the same lock.
    auto controller = state_->controller->lock();
    (*controller)->dirty = true;
  }
  // This command is not saved on a clean controller, as the table above shows, so the file can
  // only come from the flag.
  ask(R"({"cmd":"account_id"})");
  EXPECT_TRUE(fs::exists(snapshot()));
  auto controller = state_->controller->lock();
  EXPECT_FALSE((*controller)->dirty);
}

TEST_F(HostTest, AFailedSaveKeepsThePreviousFilesAndTheAnswer) {
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'b') + R"("})");
  // One copy serves for both files, because a save that succeeds leaves the snapshot and the
  // mirror with the same bytes.
  const auto before = file_bytes(snapshot());
  // A folder in the way of the temporary file makes the write fail (root ignores modes).
  fs::create_directory(platform::files::temporary_path(snapshot()));
  ::testing::internal::CaptureStderr();
  const std::string answer = ask(R"({"cmd":"mute","peer":")" + std::string(64, 'c') + R"("})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The mute itself worked in memory, so the page is told so; the failed save is reported on
  // standard error alone.
  EXPECT_EQ(answer, R"({"ok":true,"result":null})");
  EXPECT_TRUE(
      err.starts_with("orvalin-desktop: snapshot persist failed (kept previous snapshot): "))
      << err;
  EXPECT_EQ(file_bytes(snapshot()), before);
  EXPECT_EQ(file_bytes(mirror()), before);

  auto controller = state_->controller->lock();
  // The folder is still in the way. Called directly, the save returns its failure to the caller,
  // where the command path prints it and goes on.
  auto persisted = persist_snapshot(*state_, **controller);
  ASSERT_FALSE(persisted.ok());
  EXPECT_TRUE(persisted.error().starts_with("snapshot persist failed: ")) << persisted.error();
}

TEST_F(HostTest, AFolderThatDoesNotSyncIsReportedAsAReplacedSnapshotWithItsMirror) {
  const std::string peer(64, 'd');
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'b') + R"("})");
  const auto before = file_bytes(snapshot());
  // The system's own text for EIO is used, so the expected message follows the C library in use.
  const std::string reason =
      "cannot sync " + snapshot().parent_path().string() + ": " + std::strerror(EIO);
  // Opens a saved file as a controller of its own, so the check sees what a restart would load and
  // not what this process has in memory.
  const auto muted_in = [&](const fs::path& path) {
    auto opened = app::AppController::from_encrypted_snapshot(
        offline_relay().transport(), file_bytes(path), state_->root_key.span());
    return opened.ok() && opened->muted.contains(*app::parse_id(peer));
  };

  // Armed only after the first save is done, so the failure falls on the save of the next command.
  // It covers one sync, which is why it is armed again below.
  platform::files::testing::fail_next_directory_sync(EIO);
  ::testing::internal::CaptureStderr();
  ask(R"({"cmd":"mute","peer":")" + peer + R"("})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvalin-desktop: snapshot persist failed (snapshot replaced but not yet safe on "
            "disk): " +
                reason + "\n");
  // The new snapshot is in place, and the mirror follows it.
  EXPECT_NE(file_bytes(snapshot()), before);
  // Differing bytes alone would not tell which state was written; the muted peer shows that it is
  // the new one.
  EXPECT_TRUE(muted_in(snapshot()));
  EXPECT_EQ(file_bytes(mirror()), file_bytes(snapshot()));

  // A durability save that ends so fails, with the same account of it.
  platform::files::testing::fail_next_directory_sync(EIO);
  // Taken only now, after the last ask, which needs the lock for itself.
  auto controller = state_->controller->lock();
  auto persisted = persist_snapshot(*state_, **controller);
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ(persisted.error(),
            "snapshot persist failed: snapshot replaced but not yet safe on disk: " + reason);
}

TEST_F(HostTest, WithoutMirrorPathOnlyTheSnapshotIsWritten) {
  state_->mirror_path.reset();
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'b') + R"("})");
  EXPECT_TRUE(fs::exists(snapshot()));
  // The default place is spelled out because mirror() reads the path that was just reset.
  EXPECT_FALSE(fs::exists(dir_.path() / "local" / "orvalin-account.mirror"));
}

TEST_F(HostTest, APoisonedLockFailsEveryLaterCommand) {
  try {
    // The exception unwinds through the held guard, and that marks the lock as poisoned for
    // whoever comes next.
    auto controller = state_->controller->lock();
    throw std::runtime_error("a holder that ends abnormally");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->controller->poisoned());
  // run_task puts its prefix before the text of the failure, so "command task failed: " and
  // "controller mutex poisoned" make up the whole error.
  auto answer = run_task("command task failed: ",
                         [&] { return command_body(*state_, R"({"cmd":"account_id"})"); });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "command task failed: controller mutex poisoned");
  auto wait = run_task("wait task failed: ", [&] { return wait_for_delivery_body(*state_); });
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error(), "wait task failed: controller mutex poisoned");
  // And an escaping exception is the task's failure, with its text.
  auto thrown = run_task("erase task failed: ", []() -> Result<void, std::string> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(thrown.error(), "erase task failed: boom");
}

TEST_F(HostTest, WaitWithAnUnreachableRelayAnswersFalse) {
  auto woke = wait_for_delivery_body(*state_);
  // An unreachable relay is an ordinary outcome of the wait, not an error: the result is ok and
  // holds false.
  ASSERT_TRUE(woke.ok());
  EXPECT_FALSE(*woke);
}

TEST_F(HostTest, RestoreReplacesTheAccountOnDiskAndInMemory) {
  // A second account, unrelated to the one under test, so a restore that worked can be told from
  // one that did nothing.
  auto other = app::AppController::create(offline_relay().transport());
  const std::string other_id = other.handle_command(R"({"cmd":"account_id"})");
  const auto exported = platform::json::parse(
      other.handle_command(R"({"cmd":"backup_export","passphrase":"correct horse"})"));
  ASSERT_TRUE(exported.ok());
  const std::string data = (*exported)["result"]["data_b64"];
  const std::string own_id = account_id(*state_);

  struct Failure {
    std::string data;
    const char* passphrase;
    const char* error;
  };
  // The first two are refused as base64, one for a trailing newline and one for a length that is
  // no longer a multiple of four. The third decodes and fails only when it is opened with the
  // wrong passphrase.
  for (const Failure& f :
       {Failure{data + "\n", "correct horse", "invalid backup file"},
        Failure{data.substr(0, data.size() - 1), "correct horse", "invalid backup file"},
        Failure{data, "wrong horse",
                "backup could not be opened (wrong passphrase or damaged file)"}}) {
    SCOPED_TRACE(f.error);
    auto restored = restore_backup_body(*state_, f.data, f.passphrase);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error(), f.error);
    EXPECT_EQ(account_id(*state_), own_id);
    // Nothing has been saved in this test so far, so a snapshot here would have come from the
    // refused restore.
    EXPECT_FALSE(fs::exists(snapshot()));
  }

  ASSERT_TRUE(restore_backup_body(*state_, data, "correct horse").ok());
  EXPECT_EQ(account_id(*state_), other_id);
  // Both files open under this state's key, so the restored account was sealed again for this
  // device and does not depend on the backup's passphrase.
  EXPECT_EQ(saved_account_id(snapshot()), other_id);
  EXPECT_EQ(saved_account_id(mirror()), other_id);
}

TEST_F(HostTest, EraseRemovesTheFilesAndStopsEverySave) {
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'b') + R"("})");
  // Stands in for what an interrupted save would leave behind; an erase has to remove these copies
  // as well.
  put_file(platform::files::temporary_path(snapshot()), {1});
  put_file(platform::files::temporary_path(mirror()), {1});
  const auto keychain = store::OrvalinKeychainAdapter::in_memory(test_key(1));
  ASSERT_TRUE(delete_account_body(*state_, "Everyone", keychain).ok());
  for (const auto& path : {snapshot(), mirror(), platform::files::temporary_path(snapshot()),
                           platform::files::temporary_path(mirror())})
    EXPECT_FALSE(fs::exists(path)) << path;

  // The controller still answers after the erase, but a save would bring the deleted account back
  // to disk.
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'c') + R"("})");
  auto controller = state_->controller->lock();
  // A save after the erase reports success and writes nothing, so callers need no special case for
  // it.
  EXPECT_TRUE(persist_snapshot(*state_, **controller).ok());
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_FALSE(fs::exists(mirror()));
}

// Attachments live in sealed files beside the snapshot; one the state dropped goes only
// once neither the snapshot nor the mirror names it.
TEST_F(HostTest, AttachmentFilesGoOnlyOnceNoCopyNamesThem) {
  const fs::path folder = snapshot().parent_path() / kContentFolder;
  // 5000 bytes make 1667 groups of three, the last one padded, and so 6668 characters of base64.
  const std::string data = platform::crypto::to_base64(std::vector<std::uint8_t>(5000, 3));
  const std::string peer(64, 'e');
  // Held to the end of the test, so the saves are made through persist_snapshot and not through
  // ask.
  auto controller = state_->controller->lock();
  app::AppController& c = **controller;
  c.push_message(app::Direction::Incoming, *app::parse_id(peer), "x",
                 app::Attachment{"x.png", "image/png", data}, std::nullopt);
  ASSERT_TRUE(persist_snapshot(*state_, c).ok());
  const auto listed = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out.push_back(entry.path());
    return out;
  };
  // Must stop the test when it fails, because the first entry is read by index below.
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(listed()[0]), 0600u);
  const auto saved = file_bytes(snapshot());
  EXPECT_EQ(std::search(saved.begin(), saved.end(), data.begin(), data.end()), saved.end());

  // A mirror that cannot be replaced still names the file.
  fs::create_directory(platform::files::temporary_path(mirror()));
  ASSERT_EQ(c.handle_command(R"({"cmd":"clear_history","peer":")" + peer + R"("})"),
            R"({"ok":true,"result":null})");
  // The save succeeds although the mirror could not be replaced; the old mirror stays, and with it
  // the file it names.
  ASSERT_TRUE(persist_snapshot(*state_, c).ok());
  EXPECT_EQ(listed().size(), 1u);
  fs::remove(platform::files::temporary_path(mirror()));
  // Nothing changed in the account since the last save. This one can replace the mirror, after
  // which no copy names the file and it is removed.
  ASSERT_TRUE(persist_snapshot(*state_, c).ok());
  EXPECT_TRUE(listed().empty());
}

// A backup carries its files inline; restored, they are written out beside the snapshot,
// and erasing the account takes them with it.
TEST_F(HostTest, ARestoredBackupWritesItsFilesOutAndEraseRemovesThem) {
  const fs::path folder = snapshot().parent_path() / kContentFolder;
  auto other = app::AppController::create(offline_relay().transport());
  const std::string data = platform::crypto::to_base64(std::vector<std::uint8_t>(5000, 4));
  const std::string peer(64, 'f');
  other.push_message(app::Direction::Incoming, *app::parse_id(peer), "y",
                     app::Attachment{"y.png", "image/png", data}, std::nullopt);
  const auto exported = platform::json::parse(
      other.handle_command(R"({"cmd":"backup_export","passphrase":"correct horse"})"));
  ASSERT_TRUE(exported.ok());
  const std::string backup = (*exported)["result"]["data_b64"];
  ASSERT_TRUE(restore_backup_body(*state_, backup, "correct horse").ok());
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // The history answer carries the attachment inline again, so the page sees the same data
  // wherever the bytes are kept.
  const auto shown = platform::json::parse(ask(R"({"cmd":"history","peer":")" + peer + R"("})"));
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ((*shown)["result"]["messages"][0]["att"]["data_b64"], data);

  const auto keychain = store::OrvalinKeychainAdapter::in_memory(test_key(1));
  ASSERT_TRUE(delete_account_body(*state_, "me", keychain).ok());
  // The folder itself has to go, not just what was in it.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HostTest, AnEraseTheSecretServiceRefusesChangesNothing) {
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'b') + R"("})");
  const auto snapshot_before = file_bytes(snapshot());
  const auto mirror_before = file_bytes(mirror());
  const std::string own_id = account_id(*state_);
  // No Secret Service answers on a bus that does not exist.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvalin-test-bus", 1);
  // The adapter for the real keychain, unlike the in-memory one of the other erase tests, so the
  // failure comes from the actual backend.
  const auto keychain = store::OrvalinKeychainAdapter::os(store::kService, store::kAccount);
  auto erased = delete_account_body(*state_, "everyone", keychain);
  ASSERT_FALSE(erased.ok());
  // The backend's own words stand between these two parts and may differ from system to system, so
  // only the ends are compared.
  constexpr std::string_view kBefore =
      "could not remove the device key from the OS keychain (keychain backend error: ";
  constexpr std::string_view kAfter =
      "); nothing was deleted — unlock your system keychain and try again";
  EXPECT_TRUE(erased.error().starts_with(kBefore)) << erased.error();
  EXPECT_TRUE(erased.error().ends_with(kAfter)) << erased.error();
  // Longer than both ends together means that the backend's reason was not empty.
  EXPECT_GT(erased.error().size(), kBefore.size() + kAfter.size()) << "the store's own error";
  // The key has to be removed before any file is touched. In the other order, a refusal would
  // leave a key without its account.
  EXPECT_EQ(file_bytes(snapshot()), snapshot_before);
  EXPECT_EQ(file_bytes(mirror()), mirror_before);
  EXPECT_EQ(saved_account_id(snapshot()), own_id);
  EXPECT_EQ(saved_account_id(mirror()), own_id);
  // The account goes on as before, saves included.
  EXPECT_FALSE(state_->erased.load());
  ask(R"({"cmd":"mute","peer":")" + std::string(64, 'c') + R"("})");
  EXPECT_NE(file_bytes(snapshot()), snapshot_before);
}

struct SaveCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  std::string suggested;
  std::string saved;
};

class SaveFileTable : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveFileTable, CleansTheSuggestedName) {
  EXPECT_EQ(clean_file_name(GetParam().suggested), GetParam().saved);
}

// Expected names follow from a few rules. Only the last path component counts, with either slash,
// and an empty result becomes orvalin-file.bin. Reserved names are matched on what precedes the
// last dot: "nul" in nul.txt is refused, "con.tar" in con.tar.gz is not. The limit is 120
// characters with the extension kept, so 300 x's and ".pdf" give 116 + 4. A byte that is not UTF-8
// turns into U+FFFD, written here as ef bf bd.
INSTANTIATE_TEST_SUITE_P(
    Names, SaveFileTable,
    ::testing::Values(SaveCase{"ParentPath", "../../.bashrc", "bashrc"},
                      SaveCase{"WindowsPath", "C:\\Users\\me\\photo.jpg", "photo.jpg"},
                      SaveCase{"EndsInSeparator", "a/b/", "orvalin-file.bin"},
                      SaveCase{"SpacesDotsRefused", "  ..report?.txt.. ", "report.txt"},
                      SaveCase{"ReservedWithExtension", "nul.txt", "orvalin-file.bin"},
                      SaveCase{"ReservedMixedCase", "Com3", "orvalin-file.bin"},
                      SaveCase{"ReservedLpt9", "LPT9.log", "orvalin-file.bin"},
                      SaveCase{"Com0IsNotReserved", "COM0.txt", "COM0.txt"},
                      SaveCase{"OnlyTheStemDecides", "con.tar.gz", "con.tar.gz"},
                      SaveCase{"DotsOnly", "...", "orvalin-file.bin"},
                      SaveCase{"SpaceOnly", " ", "orvalin-file.bin"},
                      SaveCase{"RefusedOnly", "???", "orvalin-file.bin"},
                      SaveCase{"Long", std::string(300, 'x'), std::string(120, 'x')},
                      SaveCase{"LongCutBeforeExtension", std::string(300, 'x') + ".pdf",
                               std::string(116, 'x') + ".pdf"},
                      SaveCase{"BidiOverride", "photo\u202egpj.exe", "photogpj.exe"},
                      SaveCase{"BidiIsolatesAndMarks", "\u2066\u200fa\u061c\u2069.txt", "a.txt"},
                      SaveCase{"DotAfterBidi", "\u202e.bashrc", "bashrc"},
                      // The dot surfaces only once the control character is gone; it goes too.
                      SaveCase{"DotAfterControl", "\x01.hidden", "hidden"},
                      SaveCase{"DotAfterRefused", "*.bashrc", "bashrc"},
                      SaveCase{"DotAfterControlAndSpace", "\x7f \t.profile", "profile"},
                      SaveCase{"InvalidUtf8", "a\xffz.txt", "a\xef\xbf\xbdz.txt"},
                      SaveCase{"KeepsUnicode", "r\xc3\xa9sum\xc3\xa9.pdf",
                               "r\xc3\xa9sum\xc3\xa9.pdf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SaveFileTest, NumbersTakenNamesAndNeverOverwrites) {
  ScratchDir dir;
  // The folder is passed as a result, so a failed lookup reaches save_file_body and is reported
  // there.
  const Result<fs::path, std::string> downloads = dir.path();
  const std::string data = platform::crypto::to_base64(std::vector<std::uint8_t>{1, 2, 3});
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto saved = save_file_body(downloads, "report.pdf", data);
    ASSERT_TRUE(saved.ok()) << saved.error();
    paths.push_back(*saved);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{(dir.path() / "report.pdf").string(),
                                             (dir.path() / "report (1).pdf").string(),
                                             (dir.path() / "report (2).pdf").string()}));
  // Any entry counts as taken, a dangling link included.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "orvalin-file.bin");
  auto fallback = save_file_body(downloads, "???", "");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback, (dir.path() / "orvalin-file (1).bin").string());
  EXPECT_TRUE(file_bytes(*fallback).empty());
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  put_file(dir.path() / "hidden", {9});
  // The name is cleaned before it is checked: "\x01.hidden" becomes "hidden", which is taken, and
  // so "hidden (1)".
  EXPECT_EQ(*save_file_body(downloads, "\x01.hidden", data), (dir.path() / "hidden (1)").string());
  EXPECT_EQ(file_bytes(dir.path() / "hidden"), std::vector<std::uint8_t>{9});

  // The number goes before the last dot only. A dot at the very start begins no extension, so
  // .hidden is numbered at its end.
  EXPECT_EQ(numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_name(".hidden", 1), ".hidden (1)");
}

TEST(SaveFileTest, ErrorsWriteNothing) {
  ScratchDir dir;
  const Result<fs::path, std::string> downloads = dir.path();
  // "AQID" is the base64 of the bytes 1, 2, 3. A newline after it or a missing last character
  // makes it invalid, and no file is created.
  EXPECT_EQ(save_file_body(downloads, "a.txt", "AQID\n").error(), "invalid file data");
  EXPECT_EQ(save_file_body(downloads, "a.txt", "AQI").error(), "invalid file data");
  const Result<fs::path, std::string> undefined = Err{std::string("no XDG download folder")};
  EXPECT_EQ(save_file_body(undefined, "a.txt", "AQID").error(),
            "no Downloads folder: no XDG download folder");
  // The folder is named but does not exist; the save reports that and does not create it.
  const Result<fs::path, std::string> missing = dir.path() / "gone";
  auto failed = save_file_body(missing, "a.txt", "AQID");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "could not save to " + (dir.path() / "gone").string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SaveFileTest, SavedFilesAreOwnerOnlyWhateverTheUmask) {
  struct Case {
    mode_t umask;
    const char* name;
    unsigned mode;
  };
  ScratchDir dir;
  const Result<fs::path, std::string> downloads = dir.path();
  // The umask belongs to the whole process and can be read only by setting it, so the old one is
  // kept here and put back after the loop.
  const mode_t before = ::umask(022);
  // Under umask 0 the mode is still 0600, so the file is created with that mode and does not rely
  // on the umask. Under 0277 the owner's write bit is masked as well: 0600 without 0277 leaves
  // 0400.
  for (const Case c :
       {Case{022, "orvalin-backup-2026-12-16.orvlbak", 0600},
        // A second one is numbered and still the owner's only.
        Case{022, "orvalin-backup-2026-12-16.orvlbak", 0600},
        Case{0, "orvalin-backup-2026-12-16.orvlbak", 0600}, Case{022, "photo.jpg", 0600},
        Case{0, "notes.txt", 0600}, Case{002, "notes.txt", 0600}, Case{077, "report.pdf", 0600},
        // A umask stricter than the owner's own still wins; the file is never widened.
        Case{0277, "locked.txt", 0400}}) {
    // The umask is printed in decimal here: 022 shows as 18.
    SCOPED_TRACE(std::string(c.name) + " under umask " + std::to_string(c.umask));
    ::umask(c.umask);
    auto saved = save_file_body(downloads, c.name, "AQID");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(mode_of(*saved), c.mode);
  }
  ::umask(before);
}

}  // namespace
}  // namespace orvalin::desktop
