// The web UI in the real window: two programs add each other from the start screen and
// exchange a message through their composers; the title bar's close button hides the
// window to the tray.

#include <gtest/gtest.h>

#include <cstdlib>

#include "window_test.hpp"

namespace orvalin::desktop::gui {
namespace {

using namespace std::chrono_literals;

using MainRoad = WindowTest;

TEST_F(MainRoad, TwoWindowsAddEachOtherAndTalk) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  const auto own_id = R"JS(
    return await until(() => {
      const id = document.querySelector("[data-testid=own-id]")?.textContent ?? "";
      return /^[0-9a-f]{64}$/.test(id) && id;
    });)JS";
  const std::string bob_id = run(*bob, own_id).get<std::string>();
  ASSERT_EQ(bob_id.size(), 64u);
  publish(*bob);
  // The title bar is there inside the host, and only there; the window opens at its size,
  // not maximized. (Alice's page is loaded, not yet drawn: its controls are waited for.)
  const std::string controls =
      run(*alice,
          "const titled = await until(() => { const b = "
          "[...document.querySelectorAll('button[title]')]; return b.length >= 3 && b; });"
          "return titled.slice(0, 3).map((b) => b.title).join(',');")
          .get<std::string>();
  EXPECT_EQ(controls, "Minimize,Maximize,Close");

  // Alice pastes Bob's id into the rail's add box and writes to him.
  run(*alice, "await addFromRail('" + bob_id +
                  "');"
                  "const send = await until(() => { const b = byLabel('Send message'); return b && "
                  "!b.disabled && b; });"
                  "type(byLabel('Message'), 'hello from the window'); await new Promise((r) => "
                  "setTimeout(r, 50));"
                  "send.click();"
                  "await until(() => byLabel('Conversation').textContent.includes('hello from the "
                  "window'));"
                  "return true;");

  // Bob sees it arrive as one unread message, opens it and answers.
  EXPECT_EQ(run(*bob,
                "const badge = await until(() => byLabel('1 unread'));"
                "badge.closest('button').click();"
                "await until(() => byLabel('Conversation')?.textContent.includes('hello from the "
                "window'));"
                "const send = await until(() => { const b = byLabel('Send message'); return b && "
                "!b.disabled && b; });"
                "type(byLabel('Message'), 'hi back'); await new Promise((r) => setTimeout(r, 50));"
                "send.click(); return true;"),
            true);
  EXPECT_EQ(run(*alice,
                "await until(() => byLabel('Conversation').textContent.includes('hi back'), 30000);"
                "await until(() => byLabel('Conversation').textContent.includes('✓✓ read'), 30000);"
                "return true;"),
            true);

  // The title bar's close hides the window to the tray; the program goes on.
  run(*alice, "byLabel('Close').click(); return true;");
  EXPECT_TRUE(eventually([&] {
    auto state = alice->eval("return document.visibilityState");
    return state.ok() && *state == "hidden";
  }));
}

// The own invite link adds nobody, whether it reaches the running program from a second
// launch or is the start link of the program itself: the page holds it until it knows the
// own id, and the controller would refuse it anyway. A contact added but not yet written to
// is back after the restart.
TEST_F(MainRoad, TheOwnLinkAddsNobodyAndContactsSurviveARestart) {
  auto alice = launch("alice");
  auto bob = launch("bob");
  const std::string id = id_of(*alice);
  const std::string bob_id = id_of(*bob);
  ASSERT_EQ(id.size(), 64u);
  publish(*bob);
  const std::string bob_row = bob_id.substr(0, 6) + "…" + bob_id.substr(60);
  const std::string own_row = id.substr(0, 6) + "…" + id.substr(60);
  run(*alice, "await addFromRail('" + bob_id + "'); return true;");
  bob.reset();

  const std::string link = "orvalin://add/" + id;
  const auto refused = [&](DesktopProcess& p) {
    EXPECT_EQ(run(p,
                  "await until(() => shows(\"That invite link is your own — send it to the person "
                  "who should add you.\"), "
                  "30000);"
                  "const rows = (short) => [...byLabel('Conversations').querySelectorAll('button')]"
                  ".filter((b) => b.textContent.includes(short)).length;"
                  "await until(() => rows('" +
                      bob_row + "') > 0, 30000);" + "return [rows('" + bob_row + "'), rows('" +
                      own_row + "')];"),
              // Bob's row; the own id only on the identity card, never as a conversation.
              Value::array({1, 1}));
    EXPECT_EQ(p.command(Value{{"cmd", "contacts"}})["result"]["contacts"], Value::array({bob_id}));
    EXPECT_EQ(p.command(Value{{"cmd", "add_contact"}, {"account_id", id}}),
              (Value{{"ok", false}, {"error", "that is your own account, not a contact"}}));
  };

  EXPECT_EQ(run_in_session(*alice, {std::getenv("ORVALIN_DESKTOP_BIN"), link}), 0);
  refused(*alice);

  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  alice = launch("alice", {link});
  ASSERT_EQ(id_of(*alice), id);
  refused(*alice);
  screenshot(*alice, "own-link-refused-light");
  run(*alice,
      "byLabel('Switch to dark mode').click();"
      "await until(() => document.querySelector('[data-theme=dark]')); return true;");
  screenshot(*alice, "own-link-refused-dark");
}

// A window started while its relay is down says so in the inspector, never "live", and
// turns live by itself once the relay is back and takes its card.
TEST_F(MainRoad, TheInspectorSaysLiveOnlyOnceTheRelayIsBack) {
  // A relay of its own, so that the suite's stays up whatever happens here.
  e2e::RelayProcess own({"--long-poll-max-s", "3"});
  ASSERT_TRUE(own.ok()) << own.failure();
  const Relay at{own.base_url(), own.ca_file()};
  const auto start = [&](const std::string& who) {
    auto p = std::make_unique<DesktopProcess>(root_ / who, at);
    EXPECT_TRUE(p->wait_ready(60s)) << p->log();
    return p;
  };
  auto alice = start("alice");
  auto bob = start("bob");
  const std::string bob_id = id_of(*bob);
  publish(*bob);
  run(*alice, "await addFromRail('" + bob_id + "'); return true;");
  bob.reset();
  alice->kill9();
  ASSERT_TRUE(alice->wait_exit());
  alice.reset();
  own.stop();
  alice = start("alice");

  const std::string open_conversation =
      "if (!byLabel('Conversation')) await openConversation('" + bob_id.substr(0, 6) + "');";
  // The inspector's head once it says `state`, and that it reads well on the inspector.
  const auto head = [&](const std::string& state) {
    return std::string(kStill) + kContrast +
           "const inspector = await until(() => byLabel('Inspector'));"
           "const said = () => [...inspector.querySelectorAll('span')].find("
           "  (s) => /^● /.test(s.textContent));"
           "await until(() => said()?.textContent === '● " +
           state +
           "');"
           "const text = said();"
           "const ratio = legible(text);"
           "if (ratio < 4.5) throw new Error(text.textContent + ' is faint: ' + ratio.toFixed(2) + "
           "' (' + getComputedStyle(text).color + ' on ' + groundOf(text) + ')');"
           "const box = text.getBoundingClientRect();"
           "if (box.right > inspector.getBoundingClientRect().right || "
           "text.getClientRects().length "
           "!== 1) throw new Error('the head is cut or wraps');"
           "return true;";
  };
  // Wide in both themes, then narrow with the inspector over the conversation.
  const auto shots = [&](const std::string& state) {
    run(*alice, open_conversation + head(state));
    screenshot(*alice, "relay-" + state + "-light");
    theme(*alice, "dark");
    run(*alice, head(state));
    screenshot(*alice, "relay-" + state + "-dark");
    resize_window(window_of(*alice, 10s), 700, 760);
    for (const char* to : {"dark", "light"}) {
      if (std::string(to) == "light") theme(*alice, "light");
      run(*alice, "await until(() => document.querySelector('[data-mobile=true]'));" +
                      open_conversation +
                      "await until(() => byLabel('Conversation'));"
                      "if (!byLabel('Inspector')) byLabel('Show inspector').click();" +
                      head(state));
      screenshot(*alice, "relay-" + state + "-" + to + "-narrow", 700);
    }
    resize_window(window_of(*alice, 10s), 1100, 760);
    run(*alice, "await until(() => !document.querySelector('[data-mobile=true]')); return true;");
  };
  shots("error");

  ASSERT_TRUE(own.restart()) << own.failure();
  shots("live");
}

}  // namespace
}  // namespace orvalin::desktop::gui
