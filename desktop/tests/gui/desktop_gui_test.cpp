// The program in a real window: native commands from its page through the shell's bridge,
// two programs talking through the real relay over HTTPS, crashes and restarts, backup
// restore, erasure, saving files, and the window, tray and lifecycle events.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "window_test.hpp"

namespace orvalin::desktop::gui {
namespace {

using namespace std::chrono_literals;

class DesktopGui : public WindowTest {
 protected:
  static void introduce(DesktopProcess& a, DesktopProcess& b) {
    publish(a);
    publish(b);
    ASSERT_EQ(a.command(Value{{"cmd", "add_contact"}, {"account_id", id_of(b)}})["ok"], true);
    ASSERT_EQ(b.command(Value{{"cmd", "add_contact"}, {"account_id", id_of(a)}})["ok"], true);
  }
  static Value send(const std::string& peer, const std::string& text) {
    return Value{{"cmd", "send"}, {"peer", peer}, {"text", text}};
  }
  static std::string visibility(DesktopProcess& p) {
    auto state = p.eval("return document.visibilityState");
    return state.ok() ? state->get<std::string>() : "unknown: " + state.error();
  }
  int tray(DesktopProcess& p, const std::string& label) {
    return std::system(("/usr/bin/python3 " + std::string(std::getenv("ORVALIN_TRAY_MENU")) + " '" +
                        p.bus_address() + "' " + std::to_string(p.program_pid()) + " '" + label +
                        "'")
                           .c_str());
  }
};

TEST_F(DesktopGui, TwoProgramsTalkAndAKillLosesNothing) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  introduce(*alice, *bob);
  const std::string alice_id = id_of(*alice);
  const std::string bob_id = id_of(*bob);

  ASSERT_EQ(alice->command(send(bob_id, "one"))["ok"], true);
  ASSERT_TRUE(received(*bob, alice_id, 1));
  ASSERT_EQ(bob->command(send(alice_id, "two"))["ok"], true);
  ASSERT_TRUE(received(*alice, bob_id, 2));
  EXPECT_TRUE(fs::exists(alice->snapshot()) && fs::exists(alice->mirror()));

  // A crash right after a state-changing command answered.
  ASSERT_EQ(alice->command(send(bob_id, "three"))["ok"], true);
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  alice = launch("alice");
  EXPECT_EQ(id_of(*alice), alice_id);
  EXPECT_EQ(history(*alice, bob_id), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(received(*bob, alice_id, 3));
  EXPECT_EQ(history(*bob, alice_id), (std::vector<std::string>{"one", "two", "three"}));
  // And the session goes on after the restart.
  ASSERT_EQ(alice->command(send(bob_id, "four"))["ok"], true);
  ASSERT_TRUE(received(*bob, alice_id, 4));
}

TEST_F(DesktopGui, DeliveryWaitLeavesCommandsFreeAndWakesOnAMessage) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  introduce(*alice, *bob);
  (void)bob->command(Value{{"cmd", "poll"}});
  ASSERT_TRUE(bob->eval("const {invoke} = await import('/shell/core.js');"
                        "window.__wait = invoke('wait_for_delivery', {});"
                        "window.__woke = null; window.__wait.then(v => { window.__woke = v; });"
                        "return true")
                  .ok());
  // Commands are answered while the long poll is open.
  EXPECT_EQ(bob->command(Value{{"cmd", "conversation_flags"}})["ok"], true);
  EXPECT_EQ(*bob->eval("return window.__woke"), nullptr);
  ASSERT_EQ(alice->command(send(id_of(*bob), "wake"))["ok"], true);
  EXPECT_TRUE(eventually([&] { return *bob->eval("return window.__woke") == true; }, 10s));
  // Nothing further arrives: the relay ends the hold and the wait answers false.
  (void)bob->command(Value{{"cmd", "poll"}});
  auto idle = bob->eval(
      "const {invoke} = await import('/shell/core.js');"
      "return await invoke('wait_for_delivery', {})");
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(*idle, false);
}

TEST_F(DesktopGui, RestoreUnderLoadKeepsTheRestoredAccount) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  const std::string bob_id = id_of(*bob);
  const Value exported =
      bob->command(Value{{"cmd", "backup_export"}, {"passphrase", "a long passphrase"}});
  const std::string data = exported["result"]["data_b64"];
  // The page keeps state-changing commands running while the restore goes on.
  auto restored = alice->eval(
      "const {invoke} = await import('/shell/core.js');"
      "let stop = false; const peer = 'ab'.repeat(32);"
      "const load = (async () => { let n = 0; while (!stop) { await invoke('command', {body: "
      "JSON.stringify({cmd: n++ % 2 ? 'mute' : 'unmute', peer})}); } return n; })();"
      "try { return await invoke('restore_backup', {dataB64: " +
      Value(data).dump() +
      ", passphrase: 'a long passphrase'}); } finally { stop = true; await load; }");
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, nullptr);
  EXPECT_EQ(id_of(*alice), bob_id);
  // Wrong passphrase and damaged data change nothing.
  const Value wrong =
      alice->invoke("restore_backup", Value{{"dataB64", data}, {"passphrase", "not the one!"}});
  EXPECT_EQ(wrong["error"], "backup could not be opened (wrong passphrase or damaged file)");
  const Value damaged =
      alice->invoke("restore_backup", Value{{"dataB64", data + "\n"}, {"passphrase", "x"}});
  EXPECT_EQ(damaged["error"], "invalid backup file");

  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  alice = launch("alice");
  EXPECT_EQ(id_of(*alice), bob_id);
}

// An account restored into a fresh program while its original still runs: the page's long
// polls are open across the restore (one of the fresh account, one after it); the original
// is then quit, messages arrive, and the restored program answers every wait and goes on.
TEST_F(DesktopGui, RestoredBesideTheOriginalReceivesOnceItQuits) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  auto copy = launch("copy");
  introduce(*alice, *bob);
  const std::string alice_id = id_of(*alice);
  const std::string bob_id = id_of(*bob);
  const Value exported =
      alice->command(Value{{"cmd", "backup_export"}, {"passphrase", "a long passphrase"}});
  const std::string data = exported["result"]["data_b64"];
  constexpr const char* kWait =
      "const {invoke} = await import('/shell/core.js');"
      "(window.__waits = window.__waits || []).push(invoke('wait_for_delivery', {})); return true";
  ASSERT_TRUE(copy->eval(kWait).ok());
  const Value restored =
      copy->invoke("restore_backup", Value{{"dataB64", data}, {"passphrase", "a long passphrase"}});
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  ASSERT_EQ(id_of(*copy), alice_id);
  // Two live copies of one account take each other's messages, so the original is quit
  // once the restore is done, as the restore tells the user to do.
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(copy->eval(kWait).ok());
    sent.push_back("after the restore " + std::to_string(i));
    ASSERT_EQ(bob->command(send(alice_id, sent.back()))["ok"], true);
  }
  ASSERT_TRUE(eventually([&] {
    (void)copy->command(Value{{"cmd", "poll"}});
    const std::vector<std::string> got = history(*copy, bob_id);
    return std::all_of(sent.begin(), sent.end(), [&](const std::string& text) {
      return std::count(got.begin(), got.end(), text) == 1;
    });
  })) << copy->log();
  const auto settled =
      copy->eval("return (await Promise.allSettled(window.__waits)).map((r) => r.status)");
  ASSERT_TRUE(settled.ok()) << settled.error() << "\n" << copy->log();
  EXPECT_EQ(*settled, Value::array({"fulfilled", "fulfilled", "fulfilled", "fulfilled"}));
  EXPECT_EQ(id_of(*copy), alice_id);
}

// A backup restored on a second desktop that runs, and the old copy started once more
// later (as autostart at login does) while the contact writes: the old copy takes nothing,
// says so in its window and offers no sending, and every message the contact writes, then
// and after the old copy quit, reaches the copy in use and is shown delivered.
TEST_F(DesktopGui, TheOldCopyStartedOnceMoreLeavesTheAccountToTheRestoredOne) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  auto copy = launch("copy");
  introduce(*alice, *bob);
  const std::string alice_id = id_of(*alice);
  const std::string bob_id = id_of(*bob);
  ASSERT_EQ(alice->command(send(bob_id, "before the backup"))["ok"], true);
  ASSERT_TRUE(received(*bob, alice_id, 1));
  ASSERT_EQ(bob->command(send(alice_id, "a reply"))["ok"], true);
  ASSERT_TRUE(received(*alice, bob_id, 2));
  const Value exported =
      alice->command(Value{{"cmd", "backup_export"}, {"passphrase", "a long passphrase"}});
  const std::string data = exported["result"]["data_b64"];
  // As "Quit Orvalin" does.
  const auto quit = [](std::unique_ptr<DesktopProcess>& p) {
    ASSERT_EQ(::kill(p->program_pid(), SIGTERM), 0);
    ASSERT_EQ(p->wait_exit(), 0);
    p.reset();
  };
  ASSERT_NO_FATAL_FAILURE(quit(alice));

  // Restored as the settings do it: the page starts again on the restored account.
  ASSERT_TRUE(copy->eval("window.__before = 1; return true").ok());
  const Value restored =
      copy->invoke("restore_backup", Value{{"dataB64", data}, {"passphrase", "a long passphrase"}});
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  ASSERT_TRUE(copy->eval("setTimeout(() => location.reload(), 0); return true").ok());
  ASSERT_TRUE(eventually([&] {
    auto fresh = copy->eval("return window.__before === undefined");
    return fresh.ok() && *fresh == true;
  }));
  ASSERT_TRUE(copy->wait_ready());
  ASSERT_EQ(id_of(*copy), alice_id);
  ASSERT_EQ(copy->command(Value{{"cmd", "poll"}})["ok"], true);

  std::vector<std::string> written;
  const auto write = [&](const std::string& text) {
    written.push_back(text);
    ASSERT_EQ(bob->command(send(alice_id, text))["ok"], true);
  };
  alice = launch("alice");
  write("while the old copy runs");
  const std::string replaced =
      "This account now runs on another device: this copy no longer receives or sends its "
      "messages. Use Orvalin on that device, or restore a backup here to move the account back.";
  EXPECT_EQ(alice->command(Value{{"cmd", "poll"}})["error"], replaced);
  const bool real_page = *alice->eval("return !document.querySelector('script[src*=standin]')");
  if (real_page) {
    const std::string open_conversation = "await openConversation('" + bob_id.substr(0, 6) + "');";
    // What it shows first, once its conversations are back.
    run(*alice, "await until(() => shows(" + Value(replaced).dump() +
                    ") && !shows('No conversations yet')); return true;");
    screenshot(*alice, "replaced-copy-start");
    // Its window says why, and the conversation offers nothing that would wait for ever.
    run(*alice, "await until(() => shows(" + Value(replaced).dump() + "));" + open_conversation +
                    "await until(() => byLabel('Conversation'));"
                    "await until(() => !shows('Ready to send') && shows('Sending paused'));"
                    "if (document.querySelector('[aria-label=Conversation] textarea')) "
                    "  throw new Error('the composer is still there');"
                    "return true;");
    // The same in both themes and both layouts, the inspector too: nothing there may say
    // that this copy still works.
    const std::string check =
        "const REPLACED = " + Value(replaced).dump() +
        ";"
        "const conversation = await until(() => byLabel('Conversation'));"
        "await until(() => shows('Sending paused'));"
        "const note = conversation.querySelector('[role=note]');"
        "if (note?.textContent !== REPLACED) throw new Error('no note where the composer was');"
        // It is the one explanation there is, so it must read well on the page's ground.
        + kContrast + kStill +
        "const ratio = legible(note);"
        "if (ratio < 4.5) throw new Error('the note is faint: contrast ' + ratio.toFixed(2));"
        "if (note.getBoundingClientRect().bottom > innerHeight) throw new Error('the note is cut');"
        "const inspector = await until(() => byLabel('Inspector'));"
        "if (/live/.test(inspector.firstElementChild.textContent))"
        "  throw new Error('the inspector says ' + inspector.firstElementChild.textContent);"
        "return true;";
    run(*alice, check);
    screenshot(*alice, "replaced-copy-light");
    theme(*alice, "dark");
    run(*alice, check);
    screenshot(*alice, "replaced-copy-dark");
    // Narrow, as on a small screen: the conversation takes the whole window, and the
    // inspector covers it when asked for.
    resize_window(window_of(*alice, 10s), 700, 760);
    const std::string narrow =
        "await until(() => document.querySelector('[data-mobile=true]'));"
        "if (!byLabel('Conversation')) " +
        open_conversation +
        "await until(() => byLabel('Conversation'));"
        "if (byLabel('Inspector')) byLabel('Hide inspector').click();"
        "await until(() => !byLabel('Inspector')); return true;";
    const auto narrow_shots = [&](const std::string& name) {
      run(*alice, narrow);
      screenshot(*alice, name, 700);
      run(*alice, "byLabel('Show inspector').click(); return true;");
      run(*alice, check);
      screenshot(*alice, name + "-inspector", 700);
    };
    narrow_shots("replaced-copy-dark-narrow");
    theme(*alice, "light");
    narrow_shots("replaced-copy-light-narrow");
    // And the conversation list, where the narrow layout starts.
    run(*alice,
        "byLabel('Hide inspector').click(); byLabel('Back to conversations').click(); return "
        "true;");
    screenshot(*alice, "replaced-copy-list-narrow", 700);
  }
  ASSERT_NO_FATAL_FAILURE(quit(alice));

  for (int i = 0; i < 4; ++i)
    write("after the old copy quit " + std::to_string(i));
  ASSERT_TRUE(eventually([&] {
    (void)copy->command(Value{{"cmd", "poll"}});
    const std::vector<std::string> got = history(*copy, bob_id);
    return std::all_of(written.begin(), written.end(), [&](const std::string& text) {
      return std::count(got.begin(), got.end(), text) == 1;
    });
  })) << copy->log();
  // Every message the contact wrote is shown delivered there, and nothing else was said.
  ASSERT_TRUE(eventually([&] {
    (void)bob->command(Value{{"cmd", "poll"}});
    const Value at_bob = bob->command(Value{{"cmd", "history"}, {"peer", alice_id}});
    const Value& messages = at_bob["result"]["messages"];
    return !messages.empty() && std::all_of(messages.begin(), messages.end(), [](const Value& m) {
      return m["direction"] != "outgoing" || (m["pending"] == false && m["delivered"] == true);
    });
  })) << bob->command(Value{{"cmd", "history"}, {"peer", alice_id}}).dump();
  std::vector<std::string> expected = {"before the backup", "a reply"};
  expected.insert(expected.end(), written.begin(), written.end());
  EXPECT_EQ(history(*bob, alice_id), expected);
  EXPECT_EQ(history(*copy, bob_id), expected);
}

TEST_F(DesktopGui, SaveFileCleansHostileNames) {
  auto alice = launch("alice");
  const fs::path downloads = alice->downloads();
  struct Case {
    const char* name;
    const char* saved;
  };
  for (const Case c :
       {Case{"../../.bashrc", "bashrc"}, Case{"C:\\\\Users\\\\me\\\\photo.jpg", "photo.jpg"},
        Case{"\x01.hidden", "hidden"}, Case{"nul.txt", "orvalin-file.bin"},
        Case{"con.tar.gz", "con.tar.gz"}, Case{"report.pdf", "report.pdf"},
        Case{"report.pdf", "report (1).pdf"}}) {
    SCOPED_TRACE(c.name);
    const Value answer = alice->invoke("save_file", Value{{"name", c.name}, {"dataB64", "AQID"}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"], (downloads / c.saved).string());
    EXPECT_TRUE(fs::is_regular_file(downloads / c.saved));
  }
  EXPECT_FALSE(fs::exists(alice->home() / ".bashrc"));
  EXPECT_EQ(alice->invoke("save_file", Value{{"name", "a"}, {"dataB64", "*"}})["error"],
            "invalid file data");
  // A missing argument is refused by the shell before anything runs.
  EXPECT_EQ(alice->invoke("save_file", Value{{"name", "a"}})["ok"], false);
  // No XDG Downloads folder is set here, so files go to ~/Downloads, made private when it
  // is missing; where a file has its name, the answer says what failed.
  const Value file{{"name", "a.txt"}, {"dataB64", "AQID"}};
  fs::remove_all(downloads);
  EXPECT_EQ(alice->invoke("save_file", file)["value"], (downloads / "a.txt").string());
  EXPECT_EQ(fs::status(downloads).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(downloads);
  std::ofstream(downloads) << "not a folder";
  const Value refused = alice->invoke("save_file", file);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find(downloads.string()), std::string::npos)
      << refused.dump();
}

TEST_F(DesktopGui, EraseRestartsWithANewAccountAndNewKey) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  introduce(*alice, *bob);
  const std::string alice_id = id_of(*alice);
  const std::string bob_id = id_of(*bob);
  ASSERT_EQ(alice->command(send(bob_id, "before the erase"))["ok"], true);
  ASSERT_TRUE(received(*bob, alice_id, 1));
  const fs::path old_copy = root_ / "old-snapshot.bin";
  fs::copy_file(alice->snapshot(), old_copy);
  ASSERT_TRUE(alice
                  ->eval("localStorage.setItem('orvalin.theme', 'dark'); window.__old = true; "
                         "return true")
                  .ok());

  const Value erased = alice->invoke("delete_account", Value{{"scope", "everyone"}});
  ASSERT_EQ(erased["ok"], true) << erased.dump();
  EXPECT_EQ(erased["value"], nullptr);
  // The program starts again: a fresh page, its storage gone, a new account.
  ASSERT_TRUE(eventually(
      [&] {
        auto fresh = alice->eval("return window.__old === undefined");
        return fresh.ok() && *fresh == true;
      },
      30s));
  ASSERT_TRUE(alice->wait_ready());
  EXPECT_EQ(*alice->eval("return localStorage.getItem('orvalin.theme')"), nullptr);
  // The new page says the old data is gone and this is a new account, once.
  EXPECT_TRUE(eventually(
      [&] {
        auto said = alice->eval(
            "return document.body.innerText.includes('Old data deleted.') && "
            "document.body.innerText.includes('new account')");
        return said.ok() && *said == true;
      },
      30s));
  // The bar is drawn a frame before the panes below it move down to make room for it; the
  // new account's list is read once the card is out, so the shot waits for that too.
  run(*alice,
      "await until(() => { const bar = byLabel('Data deleted');"
      " const panes = document.querySelector('[data-desktop-host]');"
      " return bar && panes && panes.getBoundingClientRect().top >= "
      "bar.getBoundingClientRect().bottom; });" +
          std::string(kEmptyListRead) + "return true;");
  screenshot(*alice, "erased-notice");
  EXPECT_EQ(alice->invoke("erase_notice", Value::object())["value"], false);
  // No save of the old process wrote anything on its way out: the new key would not have
  // opened it and start-up would have set it aside. (The new page's own commands save the
  // new account at once.)
  EXPECT_NE(id_of(*alice), alice_id);
  EXPECT_FALSE(fs::exists(alice->data_dir() / "orvalin-snapshot.unreadable"));
  // The peer's conversation is gone, a notice in its place.
  ASSERT_TRUE(eventually([&] {
    (void)bob->command(Value{{"cmd", "poll"}});
    const auto left = history(*bob, alice_id);
    return left.size() == 1 && left[0] != "before the erase";
  }));

  // The keychain holds a new key: the old snapshot no longer opens and is set aside.
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  fs::copy_file(old_copy,
                root_ / "alice" / "data" / "com.orvalin.messaging" / "orvalin-snapshot.bin",
                fs::copy_options::overwrite_existing);
  alice = launch("alice");
  EXPECT_NE(id_of(*alice), alice_id);
  EXPECT_TRUE(fs::exists(alice->data_dir() / "orvalin-snapshot.unreadable"));
}

TEST_F(DesktopGui, EraseLocalLeavesThePeerAlone) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  introduce(*alice, *bob);
  const std::string alice_id = id_of(*alice);
  ASSERT_EQ(alice->command(send(id_of(*bob), "kept by bob"))["ok"], true);
  ASSERT_TRUE(received(*bob, alice_id, 1));
  ASSERT_TRUE(alice->eval("window.__old = true; return true").ok());
  ASSERT_EQ(alice->invoke("delete_account", Value{{"scope", "local"}})["ok"], true);
  ASSERT_TRUE(eventually([&] {
    auto fresh = alice->eval("return window.__old === undefined");
    return fresh.ok() && *fresh == true;
  }));
  ASSERT_TRUE(alice->wait_ready());
  EXPECT_NE(id_of(*alice), alice_id);
  (void)bob->command(Value{{"cmd", "poll"}});
  EXPECT_EQ(history(*bob, alice_id), std::vector<std::string>{"kept by bob"});
}

// The user cancels the keyring's prompt to unlock the key's collection: the Secret Service
// refuses the deletion, the answer says so with its error, nothing is erased and the
// program goes on without restarting.
TEST_F(DesktopGui, AnEraseTheSecretServiceRefusesChangesNothing) {
  auto alice = launch("alice");
  const std::string alice_id = id_of(*alice);
  // The page's start-up publishes the card, which saves: the files are read after that.
  ASSERT_TRUE(eventually([&] {
    auto ready =
        alice->eval("return document.querySelector('[role=img][aria-label=ready]') !== null");
    return ready.ok() && *ready == true;
  }));
  ASSERT_EQ(alice->command(Value{{"cmd", "mute"}, {"peer", std::string(64, 'a')}})["ok"], true);
  const auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string snapshot = bytes(alice->snapshot());
  const std::string mirror = bytes(alice->mirror());
  ASSERT_FALSE(snapshot.empty());
  const pid_t pid = alice->program_pid();
  ASSERT_EQ(run_in_session(*alice, {"dbus-send", "--session", "--print-reply",
                                    "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service.Lock",
                                    "array:objpath:/org/freedesktop/secrets/collection/login"}),
            0);
  ASSERT_TRUE(
      alice
          ->eval("const {invoke} = await import('/shell/core.js'); window.__old = true;"
                 "window.__erase = null;"
                 "invoke('delete_account', {scope: 'everyone'}).then("
                 "(v) => { window.__erase = {ok: true, v}; },"
                 "(e) => { window.__erase = {ok: false, e: String(e && e.message || e)}; });"
                 "return true")
          .ok());
  // The keyring asks for its password; the user closes the prompt.
  unsigned long prompt = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& title : shown_window_titles())
          if (title != "Orvalin") prompt = wait_for_window(title, 1s);
        return prompt != 0;
      },
      60s))
      << ::testing::PrintToString(shown_window_titles());
  screenshot("erase-keyring-prompt");
  close_window(prompt);
  Value answer;
  ASSERT_TRUE(eventually(
      [&] {
        auto got = alice->eval("return window.__erase");
        if (got.ok()) answer = *got;
        return got.ok() && !answer.is_null();
      },
      60s));
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  const std::string error = answer.value("e", std::string());
  EXPECT_TRUE(
      error.starts_with("could not remove the device key from the OS keychain (the keyring was "
                        "not unlocked: "))
      << error;
  EXPECT_TRUE(error.ends_with("); nothing was deleted — unlock your system keychain and try again"))
      << error;
  EXPECT_EQ(bytes(alice->snapshot()), snapshot);
  EXPECT_EQ(bytes(alice->mirror()), mirror);
  // Still the same process and page: no restart.
  EXPECT_EQ(id_of(*alice), alice_id);
  EXPECT_EQ(alice->program_pid(), pid);
  EXPECT_EQ(*alice->eval("return window.__old === true"), true);
  // And the files still open: the account comes back after a restart.
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  alice = launch("alice");
  EXPECT_EQ(id_of(*alice), alice_id);
}

TEST_F(DesktopGui, CloseHidesTrayRevealsAndQuitSaves) {
  auto alice = launch("alice");
  ASSERT_EQ(visibility(*alice), "visible");
  ASSERT_TRUE(alice->eval("window.__kept = 42; return true").ok());
  (void)alice->invoke("window:close", Value::object());
  EXPECT_TRUE(eventually([&] { return visibility(*alice) == "hidden"; }));
  ASSERT_EQ(tray(*alice, "Open Orvalin"), 0);
  EXPECT_TRUE(eventually([&] { return visibility(*alice) == "visible"; }));
  EXPECT_EQ(*alice->eval("return window.__kept"), 42) << "the page was never reloaded";

  // "Quit Orvalin" saves on the way out and ends with status 0. The page's own start-up
  // commands have saved already, so the files are taken away first.
  fs::remove(alice->snapshot());
  fs::remove(alice->mirror());
  ASSERT_EQ(tray(*alice, "Quit Orvalin"), 0);
  EXPECT_EQ(alice->wait_exit(), 0);
  EXPECT_TRUE(fs::exists(alice->snapshot()));
  EXPECT_TRUE(fs::exists(alice->mirror()));
}

TEST_F(DesktopGui, MinimizedStartsHiddenAndASecondLaunchRevealsWithTheLink) {
  auto alice = launch("alice", {"--minimized"});
  EXPECT_TRUE(eventually([&] { return visibility(*alice) == "hidden"; }));
  ASSERT_TRUE(alice
                  ->eval("const {onOpenUrl} = await import('/shell/deep-link.js');"
                         "window.__links = []; await onOpenUrl(u => window.__links.push(u));"
                         "return true")
                  .ok());
  const std::string link = "orvalin://add/#" + std::string(64, 'e');
  EXPECT_EQ(run_in_session(*alice, {std::getenv("ORVALIN_DESKTOP_BIN"), link}), 0);
  EXPECT_TRUE(eventually([&] { return visibility(*alice) == "visible"; }));
  EXPECT_TRUE(eventually([&] {
    auto links = alice->eval("return JSON.stringify(window.__links)");
    return links.ok() && links->get<std::string>().find(link) != std::string::npos;
  })) << *alice->eval("return JSON.stringify(window.__links)");
}

TEST_F(DesktopGui, TerminationSignalsQuitAsQuitOrvalinDoes) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    auto alice = launch("alice");
    const std::string peer(64, signal == SIGTERM ? 'a' : 'b');
    ASSERT_EQ(alice->command(Value{{"cmd", "mute"}, {"peer", peer}})["ok"], true);
    // The command saved already; only the quit path can bring the files back.
    fs::remove(alice->snapshot());
    fs::remove(alice->mirror());
    ASSERT_EQ(::kill(alice->program_pid(), signal), 0);
    EXPECT_EQ(alice->wait_exit(), 0);
    EXPECT_TRUE(fs::exists(alice->snapshot()));
    EXPECT_TRUE(fs::exists(alice->mirror()));
    alice.reset();
    alice = launch("alice");
    const Value muted = alice->command(Value{{"cmd", "conversation_flags"}})["result"]["muted"];
    EXPECT_NE(std::find(muted.begin(), muted.end(), Value(peer)), muted.end()) << muted.dump();
    alice->kill9();
    ASSERT_TRUE(alice->wait_exit());
  }
}

// A home of its own for a program that is refused, or first asks its keyring.
struct FreshHome {
  fs::path home, data, log;
};

FreshHome fresh_home(const fs::path& root, const std::string& name) {
  const fs::path home = root / name;
  FreshHome made{home, home / "data" / "com.orvalin.messaging", home / "orvalin.log"};
  fs::create_directories(made.data);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  return made;
}

// Starts the program in `home` with a bus address that nothing answers on.
pid_t start_without_bus(const FreshHome& home) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv("HOME", home.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.home / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  const int out = ::open(home.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(out, 2);
  const char* program = std::getenv("ORVALIN_DESKTOP_BIN");
  ::execl(program, program, nullptr);
  ::_exit(127);
}

// The exit status of `pid`, killed when it does not end within the wait.
std::optional<int> exit_status(pid_t pid) {
  int raw = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 60s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    return std::nullopt;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The keyring's own prompt: the one shown window that is not the program's.
unsigned long keyring_prompt() {
  unsigned long prompt = 0;
  (void)eventually(
      [&] {
        for (const std::string& title : shown_window_titles())
          if (title != "Orvalin" && title != "Orvalin cannot start")
            prompt = wait_for_window(title, 1s);
        return prompt != 0;
      },
      60s);
  return prompt;
}

// Without a Secret Service start-up refuses, says why on standard error and in a dialog
// (the display is there), what to do first and what failed below it; it exits with 101 once
// the dialog is closed, or asked to end (a session's SIGTERM), and writes no file at all.
TEST_F(DesktopGui, WithoutAKeychainStartUpRefusesVisiblyAndTouchesNothing) {
  constexpr const char* kUnreadable =
      "Detail: cannot read the device key from the OS keychain: keychain backend error: ";
  struct Case {
    const char* name;
    bool account;
    bool sigterm;  // ended by SIGTERM rather than the dialog's Close
    const char* says;
  };
  for (const Case c :
       {Case{"account", true, false,
             "Start and unlock the Secret Service that keeps your account's device key "
             "(gnome-keyring, or KeePassXC with its Secret Service integration), then relaunch "
             "Orvalin. Orvalin does not start fresh over your existing account."},
        Case{"none", false, true,
             "Start a Secret Service (gnome-keyring, from the package of that name, or KeePassXC "
             "with its Secret Service integration turned on), unlock it when it asks, and "
             "relaunch Orvalin: it seals your account with a device key kept there. No account "
             "was created."}}) {
    SCOPED_TRACE(c.name);
    const FreshHome home = fresh_home(root_, std::string("nokeychain-") + c.name);
    const fs::path snapshot = home.data / "orvalin-snapshot.bin";
    const std::string sealed = "an account sealed under a key this session cannot reach";
    if (c.account) std::ofstream(snapshot) << sealed;
    const pid_t pid = start_without_bus(home);
    ASSERT_GT(pid, 0);
    const unsigned long dialog = wait_for_window("Orvalin cannot start", 60s);
    EXPECT_NE(dialog, 0u) << "no dialog";
    if (dialog != 0) {
      screenshot(std::string("refusal-") + c.name);
      if (c.sigterm)
        ::kill(pid, SIGTERM);
      else
        close_window(dialog);
    }
    EXPECT_EQ(exit_status(pid), 101);
    const std::string text = file_text(home.log);
    EXPECT_NE(text.find(std::string("error while running the start-up check: ") + c.says + "\n\n" +
                        kUnreadable),
              std::string::npos)
        << text;
    // Nothing was written before the refusal: no instance lock, desktop entry, handler or
    // web storage.
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(home.home))
      if (!entry.is_directory() && entry.path() != home.log && entry.path() != snapshot)
        written.push_back(fs::relative(entry.path(), home.home).string());
    EXPECT_EQ(written, std::vector<std::string>{});
    if (c.account) {
      std::ifstream kept(snapshot);
      std::string content;
      std::getline(kept, content);
      EXPECT_EQ(content, sealed);
    } else {
      EXPECT_FALSE(fs::exists(snapshot));
    }
    EXPECT_FALSE(fs::exists(home.data / "orvalin-snapshot.unreadable"));
    EXPECT_FALSE(fs::exists(home.data / "orvalin-envelopes.journal"));
  }
}

// At the first start the keyring asks for a password for its new login keyring and the
// user closes the prompt: a Secret Service runs, so the refusal says the keyring was not
// unlocked, not that one is missing, and writes nothing. "Try again" asks the keyring
// again; answered this time, the program starts with a new account.
TEST_F(DesktopGui, ACancelledKeyringPromptSaysSoAndTryAgainStarts) {
  DesktopProcess alice(root_ / "alice", relay(), {}, {"", {}, true});
  const unsigned long first = keyring_prompt();
  ASSERT_NE(first, 0u) << ::testing::PrintToString(shown_window_titles()) << alice.log();
  screenshot("refusal-keyring-prompt");
  close_window(first);
  const unsigned long dialog = wait_for_window("Orvalin cannot start", 60s);
  ASSERT_NE(dialog, 0u) << alice.log();
  screenshot("refusal-cancelled");
  EXPECT_NE(alice.log().find(
                "error while running the start-up check: Your keyring was not unlocked, so "
                "Orvalin cannot keep the device key that seals your account there. Try again and "
                "unlock the keyring when it asks. No account was created.\n\nDetail: cannot keep "
                "a new device key in the OS keychain: the keyring was not unlocked: "),
            std::string::npos)
      << alice.log();
  // Nothing of the account was written; the keyring's own files aside.
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(alice.home())) {
    const std::string path = fs::relative(entry.path(), alice.home()).string();
    if (!entry.is_directory() && path != "orvalin.log" && !path.starts_with("run/") &&
        !path.starts_with("data/keyrings/"))
      written.push_back(path);
  }
  EXPECT_EQ(written, std::vector<std::string>{});

  // "Try again" is the dialog's default button; the keyring asks again, and is answered.
  type_keys(dialog, "\n");
  const unsigned long second = keyring_prompt();
  ASSERT_NE(second, 0u) << alice.log();
  type_keys(second, "orvalin-test\torvalin-test\n");
  ASSERT_TRUE(alice.wait_ready(60s)) << alice.log();
  EXPECT_EQ(id_of(alice).size(), 64u);
  EXPECT_EQ(wait_for_window("Orvalin cannot start", 0s), 0u);
  ::kill(alice.program_pid(), SIGTERM);
  EXPECT_EQ(alice.wait_exit(), 0);
}

}  // namespace
}  // namespace orvalin::desktop::gui
