// Recovery and self-update in the real window, through the web UI's own controls: a backup
// exported to Downloads and restored in a fresh profile, a wrong passphrase refused, the
// account erased with "DELETE"; an update channel on a loopback HTTPS server whose manifest
// is missing at first, then offers a package signed with Debian's minisign that installs
// over the running executable, relaunches it, and is not installed a second time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "orvalin/platform/crypto/encoding.hpp"
#include "window_test.hpp"

namespace orvalin::desktop::gui {
namespace {

using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(std::string_view text) {
  return platform::crypto::to_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char out[16];
  std::strftime(out, sizeof(out), "%Y-%m-%d", &tm);
  return out;
}

int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Scripts that drive the settings window as a user would.
constexpr const char* kSettingsHelpers = R"JS(
const hub = () => document.querySelector('[role=dialog][aria-label="Settings"]');
const openSection = async (label) => {
  if (!hub()) byLabel("Settings").click();
  const nav = await until(() => hub()?.querySelector('nav[aria-label="Settings sections"]'));
  [...nav.querySelectorAll("button")].find((b) => b.textContent.trim() === label).click();
  await new Promise((r) => setTimeout(r, 50));
};
const setTheme = async (name) => {
  await openSection("Appearance");
  const choice = [...hub().querySelectorAll('[role=radiogroup][aria-label="Theme"] [role=radio]')].find((b) => b.textContent.trim() === name);
  choice.click();
  await until(() => choice.getAttribute("aria-checked") === "true");
};
const statusWith = (prefix) => [...document.querySelectorAll("[role=status]")].map((s) => s.textContent).find((t) => t.startsWith(prefix));
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));
const tileValue = (label) => [...document.querySelectorAll("div")].find((d) => d.textContent === label && d.nextElementSibling)?.nextElementSibling.textContent;
)JS";

class RecoveryUpdate : public WindowTest {
 protected:
  static Value page(DesktopProcess& p, const std::string& body) {
    return run(p, body, kSettingsHelpers);
  }
  // Waits until the page has been loaded anew (a reload or a relaunch) and is ready again.
  static bool reloaded(DesktopProcess& p) {
    const bool fresh = eventually(
        [&] {
          auto marker = p.eval("return window.__before === undefined");
          return marker.ok() && *marker == true;
        },
        std::chrono::seconds(60));
    return fresh && p.wait_ready();
  }
  static void mark_page(DesktopProcess& p) {
    ASSERT_TRUE(p.eval("window.__before = 1; return true").ok());
  }
};

constexpr const char* kPassphrase = "correct horse battery";

// (Test names stay short: the keyring daemon's socket lives under the home folder, and a
// Unix socket path has at most 107 characters.)
TEST_F(RecoveryUpdate, BackupRestoreErase) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  const std::string alice_id = id_of(*alice);
  const std::string bob_id = id_of(*bob);
  publish(*alice);
  publish(*bob);
  ASSERT_EQ(alice->command(Value{{"cmd", "add_contact"}, {"account_id", bob_id}})["ok"], true);
  ASSERT_EQ(bob->command(Value{{"cmd", "add_contact"}, {"account_id", alice_id}})["ok"], true);
  ASSERT_EQ(
      alice->command(Value{{"cmd", "send"}, {"peer", bob_id}, {"text", "before the backup"}})["ok"],
      true);
  ASSERT_TRUE(received(*bob, alice_id, 1));
  ASSERT_EQ(bob->command(Value{{"cmd", "send"}, {"peer", alice_id}, {"text", "an answer"}})["ok"],
            true);
  ASSERT_TRUE(received(*alice, bob_id, 2));
  // Bob's window goes to the tray, so Alice's is the one on the screen.
  (void)bob->invoke("window:close", Value::object());

  // The panel's gates: a short passphrase, then one that is not repeated exactly.
  const std::string before = utc_date();
  EXPECT_EQ(page(*alice,
                 "await openSection('Account & backup');"
                 "const pass = await until(() => byLabel('Backup passphrase'));"
                 "const again = byLabel('Repeat backup passphrase');"
                 "const button = buttonNamed('Export encrypted backup');"
                 "type(pass, '12345678'); await until(() => shows('The passphrase must be at least "
                 "9 characters.'));"
                 "const short = button.disabled;"
                 "type(pass, '" +
                     std::string(kPassphrase) +
                     "'); type(again, 'correct horse');"
                     "await until(() => shows(\"The passphrases don't match.\"));"
                     "return [short, button.disabled];"),
            Value::array({true, true}));
  screenshot(*alice, "recovery-panel-light");
  const Value saved =
      page(*alice, "type(byLabel('Repeat backup passphrase'), '" + std::string(kPassphrase) +
                       "');"
                       "await press('Export encrypted backup');"
                       "return await until(() => statusWith('Saved: '), 30000);");
  const std::string after = utc_date();
  ASSERT_TRUE(saved.is_string());
  const fs::path file{saved.get<std::string>().substr(7)};
  EXPECT_TRUE(file == alice->downloads() / ("orvalin-backup-" + before + ".orvlbak") ||
              file == alice->downloads() / ("orvalin-backup-" + after + ".orvlbak"))
      << file;
  const std::string backup = read_file(file);
  ASSERT_FALSE(backup.empty());
  // It holds the whole account: its owner's only.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Both fields are emptied once the file is saved.
  EXPECT_EQ(
      page(
          *alice,
          "return byLabel('Backup passphrase').value + byLabel('Repeat backup passphrase').value;"),
      "");
  page(*alice, "await setTheme('Dark'); await openSection('Account & backup'); return true;");
  screenshot(*alice, "recovery-panel-dark");
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();

  // A fresh profile restores it from its start screen: first with a wrong passphrase.
  auto fresh = launch("fresh");
  const std::string fresh_id = id_of(*fresh);
  ASSERT_NE(fresh_id, alice_id);
  const std::string pick =
      "await press('Already have an account? Restore from a backup');"
      "const input = await until(() => byLabel('Backup file to restore'));"
      "const bytes = Uint8Array.from(atob(" +
      Value(base64(backup)).dump() +
      "), (c) => c.charCodeAt(0));"
      "const picked = new DataTransfer();"
      "picked.items.add(new File([bytes], " +
      Value(file.filename().string()).dump() +
      "));"
      "input.files = picked.files; input.dispatchEvent(new Event('change', { bubbles: true }));";
  EXPECT_EQ(
      page(*fresh,
           pick + "type(byLabel('Passphrase of the backup being restored'), 'not the passphrase');"
                  "await press('Restore backup');"
                  "return await until(() => statusWith('backup could not'), 30000);"),
      "backup could not be opened (wrong passphrase or damaged file)");
  EXPECT_EQ(id_of(*fresh), fresh_id);

  mark_page(*fresh);
  EXPECT_EQ(page(*fresh, "type(byLabel('Passphrase of the backup being restored'), '" +
                             std::string(kPassphrase) +
                             "');"
                             "await press('Restore backup');"
                             "return await until(() => statusWith('Backup restored'), 30000);"),
            "Backup restored — reloading…");
  ASSERT_TRUE(reloaded(*fresh));
  // The page shows the restored account and its conversation with Bob.
  EXPECT_EQ(page(*fresh,
                 "return await until(() => { const id = "
                 "document.querySelector('[data-testid=own-id]')?.textContent;"
                 " return /^[0-9a-f]{64}$/.test(id ?? '') && id; });"),
            alice_id);
  EXPECT_EQ(history(*fresh, bob_id), (std::vector<std::string>{"before the backup", "an answer"}));
  // The list holds only each conversation's newest message: the earlier one comes with the
  // page read when the conversation opens.
  EXPECT_EQ(page(*fresh,
                 "await openConversation('" + bob_id.substr(0, 6) +
                     "');"
                     "await until(() => byLabel('Conversation')?.textContent.includes('before the "
                     "backup'));"
                     "return byLabel('Conversation').textContent.includes('an answer');"),
            true);

  // Erasing: "delete" in lower case does not enable it; "DELETE" erases and restarts.
  EXPECT_EQ(page(*fresh,
                 "await openSection('Account & backup');"
                 "const confirm = await until(() => byLabel('Type DELETE to confirm erasing this "
                 "device'));"
                 "type(confirm, 'delete'); await new Promise((r) => setTimeout(r, 50));"
                 "return buttonNamed('Delete my data').disabled;"),
            true);
  mark_page(*fresh);
  page(*fresh,
       "type(byLabel('Type DELETE to confirm erasing this device'), 'DELETE');"
       "await press('Delete my data'); return true;");
  ASSERT_TRUE(reloaded(*fresh));
  const std::string erased_id = id_of(*fresh);
  EXPECT_EQ(erased_id.size(), 64u);
  EXPECT_NE(erased_id, alice_id);
  EXPECT_TRUE(history(*fresh, bob_id).empty());
}

// A loopback HTTPS update channel: a static folder served by the shell tests' server under
// the relay's test certificate, and a minisign key pair made for the run.
class UpdateChannel {
 public:
  UpdateChannel(const fs::path& root, const std::string& ca_file) : dir_(root / "channel") {
    fs::create_directories(www() / "updates");
    const fs::path cert{ca_file};
    const std::string server =
        std::string(std::getenv("ORVALIN_SOURCE_DIR")) + "/platform/shell/tests/https_server.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", server.c_str(), www().c_str(), cert.c_str(),
               (cert.parent_path() / "key.pem").c_str(), (dir_ / "port").c_str(), nullptr);
      ::_exit(127);
    }
    // Python and its TLS set-up start slowly on a loaded machine: the wait ends when the
    // server listens, or at once when it died.
    int status = 0;
    const bool listening = eventually(
        [&] {
          if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
          return pid_ < 0 || fs::exists(dir_ / "port");
        },
        std::chrono::minutes(3));
    if (!listening || pid_ < 0) return;
    origin_ = "https://127.0.0.1:" + read_file(dir_ / "port");
    if (shell("minisign -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" +
              (dir_ / "key.sec").string() + "'") != 0)
      origin_.clear();
  }
  ~UpdateChannel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  UpdateChannel(const UpdateChannel&) = delete;
  UpdateChannel& operator=(const UpdateChannel&) = delete;

  bool ok() const { return !origin_.empty(); }
  std::vector<std::string> env() const {
    return {"ORVALIN_TEST_UPDATE_ORIGIN=" + origin_,
            "ORVALIN_TEST_UPDATE_PUBLIC_KEY=" + base64(read_file(dir_ / "key.pub"))};
  }
  // The channel's endpoint without its key, as a build that names no release key.
  std::vector<std::string> env_without_key() const {
    return {"ORVALIN_TEST_UPDATE_ORIGIN=" + origin_};
  }
  // Offers `package` as `version`, signed with the channel's key.
  bool publish(const std::string& version, const std::string& package) const {
    write_file(www() / "pkg.bin", package);
    if (shell("minisign -S -s '" + (dir_ / "key.sec").string() + "' -m '" +
              (www() / "pkg.bin").string() + "' -x '" + (dir_ / "pkg.minisig").string() +
              "' -t 'orvalin " + version + "'") != 0)
      return false;
    const Value manifest{
        {"version", version},
        {"notes", "test release"},
        {"pub_date", "2026-12-16T10:00:00Z"},
        {"platforms",
         Value{{"linux-x86_64", Value{{"url", origin_ + "/pkg.bin"},
                                      {"signature", base64(read_file(dir_ / "pkg.minisig"))}}}}}};
    write_file(www() / "updates" / "latest.json", manifest.dump());
    return true;
  }
  // How often a path was asked for.
  int requests(const std::string& path) const {
    std::ifstream in(www() / ".requests");
    int count = 0;
    for (std::string line; std::getline(in, line);)
      count += line == path ? 1 : 0;
    return count;
  }

 private:
  fs::path www() const { return dir_ / "www"; }
  fs::path dir_;
  pid_t pid_ = -1;
  std::string origin_;
};

// An endpoint but no release key: nothing can verify, so neither the shell nor the page
// asks the endpoint anything, no bar shows, and the updates panel says the channel is
// dormant.
TEST_F(RecoveryUpdate, DormantChannel) {
  UpdateChannel channel(root_, relay_->ca_file());
  ASSERT_TRUE(channel.ok());
  ASSERT_TRUE(channel.publish("0.1.44", "a package nobody may fetch\n"));
  auto alice = launch("alice", {}, {"", channel.env_without_key(), false});
  EXPECT_EQ(page(*alice,
                 "await until(() => byLabel('Settings'), 30000);"
                 "await openSection('Updates');"
                 "await until(() => shows('Update channel dormant'), 30000);"
                 "const found = [tileValue('Updater'), statusWith(\"Couldn't check\") ?? null,"
                 " shows('none configured')];"
                 "await painted(); return found;"),
            Value::array({"dormant", nullptr, true}));
  screenshot(*alice, "updates-dormant-light");
  page(*alice,
       "await setTheme('Dark'); await openSection('Updates');"
       "await until(() => shows('Update channel dormant'), 30000);"
       "[...document.querySelectorAll('span')].find((d) => d.textContent === 'none configured')"
       "?.scrollIntoView(); await painted(); return true;");
  screenshot(*alice, "updates-dormant-dark");
  // And narrow, where the panel takes the whole window.
  resize_window(wait_for_window("Orvalin", 10s), 700, 760);
  page(*alice,
       "await until(() => window.innerWidth < 760); await openSection('Updates');"
       "await until(() => shows('Update channel dormant'), 30000); await painted(); return true;");
  screenshot(*alice, "updates-dormant-dark-narrow");
  page(*alice,
       "await setTheme('Light'); await openSection('Updates'); await painted(); return true;");
  screenshot(*alice, "updates-dormant-light-narrow");
  // "Check now" answers dormant too, and the shell's updater refuses without a request.
  EXPECT_EQ(
      page(*alice,
           "await press('Check now');"
           "await until(() => buttonNamed('Check now') && !buttonNamed('Check now').disabled);"
           "return shows('Update channel dormant') && !shows('Checking…');"),
      true);
  const Value checked = alice->invoke("updater:check", Value::object());
  EXPECT_EQ(checked["error"],
            "the update channel is dormant: this build has no release key to verify updates with");
  EXPECT_EQ(channel.requests("/updates/latest.json"), 0);
  EXPECT_EQ(channel.requests("/pkg.bin"), 0);
}

TEST_F(RecoveryUpdate, UpdateChannel) {
  UpdateChannel channel(root_, relay_->ca_file());
  ASSERT_TRUE(channel.ok());
  // The program runs from a copy of its own, which the update replaces.
  const fs::path program = root_ / "bin" / "orvalin";
  fs::create_directories(program.parent_path());
  fs::copy_file(std::getenv("ORVALIN_DESKTOP_BIN"), program);
  const DesktopProcess::Launch how{program.string(), channel.env(), false};

  // No manifest yet: the launch check fails on the 404, the page's own probe finds none.
  auto alice = launch("alice", {}, how);
  EXPECT_EQ(
      page(*alice, "return await until(() => statusWith(\"Couldn't check for updates\"), 30000);"),
      "Couldn't check for updates — No latest.json is hosted yet, so the app falls back to "
      "manual signed downloads.Dismiss");
  EXPECT_EQ(page(*alice,
                 "await openSection('Updates');"
                 "await until(() => shows('No update manifest hosted'), 30000);"
                 "return tileValue('Updater');"),
            "dormant");
  EXPECT_EQ(page(*alice,
                 "await press('Check now');"
                 "await until(() => shows('Update channel dormant'), 30000);"
                 "return shows('No latest.json is hosted yet');"),
            true);
  screenshot(*alice, "updates-panel-light");
  page(*alice,
       "await setTheme('Dark'); await openSection('Updates');"
       "await until(() => shows('No update manifest hosted'), 30000); return true;");
  screenshot(*alice, "updates-panel-dark");
  EXPECT_EQ(channel.requests("/pkg.bin"), 0);
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();

  // A newer release: the launch run installs it over the copy and relaunches it; the
  // relaunched program still calls itself the old version, is offered the same one again
  // within five minutes, and reports the failure instead of installing it once more.
  const std::string package = read_file(program) + "\n# orvalin test package 0.1.44\n";
  ASSERT_TRUE(channel.publish("0.1.44", package));
  alice = launch("alice", {}, how);
  // The page goes away while the program restarts, so each look may find none.
  Value bar;
  ASSERT_TRUE(eventually(
      [&] {
        auto shown = alice->eval(std::string(kSettingsHelpers) +
                                 "return statusWith('Update couldn') ?? null;");
        if (shown.ok()) bar = *shown;
        return shown.ok() && bar.is_string();
      },
      180s))
      << alice->log();
  EXPECT_EQ(bar, "Update couldn't install — try Settings → Updates.Dismiss");
  EXPECT_EQ(read_file(program), package);
  EXPECT_EQ(channel.requests("/pkg.bin"), 1);
  const Value log =
      page(*alice,
           "return JSON.parse(localStorage.getItem('orvalin.updateLog')).slice(-5).map((e) => "
           "e.kind + ' ' + e.state + ' ' + (e.version ?? ''));");
  EXPECT_EQ(log, Value::array({"launch available 0.1.44", "launch-install available 0.1.44",
                               "launch-relaunch available 0.1.44", "launch available 0.1.44",
                               "launch-relaunch-noop error 0.1.44"}));
  EXPECT_EQ(page(*alice, "return localStorage.getItem('orvalin.updateRelaunch');"), nullptr);
}

}  // namespace
}  // namespace orvalin::desktop::gui
