#pragma once

// What every window test here shares: one relay over HTTPS for the suite, a folder of its
// own for each test, programs launched into it, script run in their pages, and the
// account's answers through the "command" native command.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop_process.hpp"
#include "relay_process.hpp"

namespace orvalin::desktop::gui {

// A failing check keeps what the screen showed and what the programs wrote at that moment,
// while their windows are still there, so that a rare failure explains itself.
class FailureRecorder : public ::testing::EmptyTestEventListener {
  // The name is kept here: a result is reported under gtest's own lock, so asking it for
  // the current test from OnTestPartResult would wait on that lock forever.
  void OnTestStart(const ::testing::TestInfo& test) override {
    recorded_ = false;
    name_ = test.name();
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || recorded_) return;
    recorded_ = true;
    const char* dir = std::getenv("ORVALIN_GUI_ARTIFACTS");
    if (dir != nullptr) {
      fs::create_directories(dir);
      const fs::path shot = fs::path(dir) / (name_ + "-failed.png");
      const std::string command = "import -window root '" + shot.string() + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) std::cout << "screenshot: " << shot << "\n";
    }
    for (const DesktopProcess* p : DesktopProcess::live()) {
      const std::string log = p->log();
      std::cout << "--- " << p->home().filename().string() << "'s log (its end):\n"
                << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
    std::cout.flush();
  }
  bool recorded_ = false;
  std::string name_;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool recording = false;
    if (!std::exchange(recording, true))
      ::testing::UnitTest::GetInstance()->listeners().Append(new FailureRecorder);
    relay_ = new e2e::RelayProcess({"--long-poll-max-s", "3"});
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(relay_->ok()) << relay_->failure();
    root_ = fs::path(std::getenv("ORVALIN_GUI_TMP")) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(root_);
  }

  Relay relay() const { return {relay_->base_url(), relay_->ca_file()}; }
  // The program for the account `who` of this test, once its page is ready.
  std::unique_ptr<DesktopProcess> launch(const std::string& who, std::vector<std::string> args = {},
                                         DesktopProcess::Launch how = {}) {
    auto out =
        std::make_unique<DesktopProcess>(root_ / who, relay(), std::move(args), std::move(how));
    EXPECT_TRUE(out->wait_ready(std::chrono::seconds(60))) << out->log();
    return out;
  }
  // Runs `body` in the page after kPageHelpers and `helpers`; a failure fails the test with
  // the program's log.
  static Value run(DesktopProcess& p, const std::string& body, const char* helpers = "") {
    auto value = p.eval(std::string(kPageHelpers) + helpers + body);
    EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error()) << "\n" << p.log();
    return value.ok() ? *value : Value();
  }

  static std::string id_of(DesktopProcess& p) {
    return p.command(Value{{"cmd", "account_id"}})["result"]["account_id"];
  }
  // The page publishes the card after it shows the id: someone adding the account as soon
  // as the id is known would find no card yet, as a person might. Tests that add at once
  // publish first.
  static void publish(DesktopProcess& p) {
    ASSERT_EQ(p.command(Value{{"cmd", "publish_self"}})["ok"], true);
  }
  static std::vector<std::string> history(DesktopProcess& p, const std::string& peer) {
    std::vector<std::string> out;
    const Value answer = p.command(Value{{"cmd", "history"}, {"peer", peer}});
    for (const Value& m : answer["result"]["messages"])
      out.push_back(m["text"]);
    return out;
  }
  // Polls until the conversation holds `count` messages.
  static bool received(DesktopProcess& p, const std::string& peer, std::size_t count) {
    Value last;
    const bool got = eventually([&] {
      last = p.command(Value{{"cmd", "poll"}});
      return history(p, peer).size() >= count;
    });
    if (!got)
      ADD_FAILURE() << "last poll: " << last.dump()
                    << " history: " << p.command(Value{{"cmd", "history"}, {"peer", peer}}).dump();
    return got;
  }

  // The window at its opening size (or `width`, once made narrower) in the screen's
  // corner: under Xvfb without a window manager the last window shown is on top.
  static void screenshot(const std::string& name, unsigned width = 1100) {
    const char* dir = std::getenv("ORVALIN_GUI_ARTIFACTS");
    if (dir == nullptr) return;
    fs::create_directories(dir);
    const std::string command = "import -window root -crop " + std::to_string(width) +
                                "x760+0+0 +repage '" + (fs::path(dir) / (name + ".png")).string() +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Page script that waits until the page is still: a theme's fade or a panel's rise caught
  // half way would show colours the page never settles on.
  static constexpr const char* kStill =
      "await Promise.all(document.getAnimations()"
      ".filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)"
      ".map((a) => a.finished.catch(() => undefined)));"
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";

  // Page script: contrast(fore, back), the contrast ratio of two CSS colours (rgb(…) in
  // 0-255 or color(srgb …) in 0-1), and groundOf(element), the first background under it
  // that is not transparent.
  static constexpr const char* kContrast =
      "const channels = (css) => {"
      "  const v = css.match(/[\\d.]+/g).map(Number);"
      "  const [r, g, b] = css.startsWith('color(') ? v.slice(0, 3) : v.slice(0, 3).map((c) => c / "
      "255);"
      "  return [r, g, b, v[3] ?? 1]; };"
      "const luminance = (css) => {"
      "  const [r, g, b] = channels(css).slice(0, 3)"
      "    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));"
      "  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };"
      "const contrast = (fore, back) => {"
      "  const [f, b] = [fore, back].map(luminance);"
      "  return (Math.max(f, b) + 0.05) / (Math.min(f, b) + 0.05); };"
      "const groundOf = (element) => {"
      "  let ground = 'rgba(0, 0, 0, 0)';"
      "  for (let e = element; e && channels(ground)[3] === 0; e = e.parentElement)"
      "    ground = getComputedStyle(e).backgroundColor;"
      "  return ground; };"
      "const legible = (element) => contrast(getComputedStyle(element).color, groundOf(element));";

  // Page script that waits until start-up has read the conversation list of an account that
  // has none, and Connect can be used: the start screen a new account is left with.
  static constexpr const char* kEmptyListRead =
      "await until(() => shows('No conversations yet.') && shows('Start a conversation') &&"
      " buttonNamed('Connect')?.disabled === false);";

  // Switches the page to the theme `to` ("light" or "dark") as its button does.
  static void theme(DesktopProcess& p, const char* to) {
    run(p, std::string("byLabel('Switch to ") + to +
               " mode').click();"
               "await until(() => document.querySelector('[data-theme=" +
               to + "]')); return true;");
  }

  // The same, once the page is still.
  static void screenshot(DesktopProcess& p, const std::string& name, unsigned width = 1100) {
    run(p, std::string(kStill) + "return true;");
    screenshot(name, width);
  }

  static inline e2e::RelayProcess* relay_ = nullptr;
  fs::path root_;
};

}  // namespace orvalin::desktop::gui
