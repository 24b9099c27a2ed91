// Modal layers in the real window: a panel's backdrop covers the app bar and everything
// below the host's title bar, and no part of the panel hides under either bar. Checked
// in the page's geometry and on the screen itself, in both themes. Esc closes the layer on
// top.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "window_test.hpp"

namespace orvalin::desktop::gui {
namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
  int sum() const { return r + g + b; }
};

// The screen as a binary PPM; under Xvfb without a window manager the window sits at the
// screen's corner, so page and screen coordinates agree.
class Screen {
 public:
  static std::optional<Screen> capture(const fs::path& file) {
    const std::string command =
        "import -window root -depth 8 ppm:'" + file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, depth = 0;
    in >> magic >> width >> height >> depth;
    in.get();
    if (magic != "P6" || depth != 255 || width <= 0 || height <= 0) return std::nullopt;
    Screen out;
    out.width_ = width;
    out.height_ = height;
    out.pixels_.assign(std::istreambuf_iterator<char>(in), {});
    if (out.pixels_.size() < std::size_t(width) * height * 3) return std::nullopt;
    return out;
  }
  Rgb at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width_ + x) * 3;
    return {std::uint8_t(pixels_[i]), std::uint8_t(pixels_[i + 1]), std::uint8_t(pixels_[i + 2])};
  }

 private:
  int width_ = 0, height_ = 0;
  std::string pixels_;
};

// Where the page's chrome and the open panel are, once the panel has settled.
constexpr const char* kGeometry = R"JS(
const dialog = await until(() => document.querySelector('[role=dialog][aria-modal=true]'));
await until(() => dialog.getAnimations().every((a) => a.playState === "finished"));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const bar = document.querySelector('[role=toolbar][aria-label="App controls"]').getBoundingClientRect();
const box = dialog.getBoundingClientRect();
const eyebrow = [...dialog.querySelectorAll('div')].find((d) => d.textContent === 'Recovery');
const label = eyebrow.getBoundingClientRect();
const top = document.elementFromPoint(label.left + 2, label.top + label.height / 2);
const overBar = document.elementFromPoint(24, bar.top + bar.height / 2);
return {
  barTop: bar.top, barBottom: bar.bottom, width: innerWidth, height: innerHeight,
  dialogTop: box.top, dialogBottom: box.bottom,
  labelTop: label.top, labelShown: top === eyebrow || eyebrow.contains(top),
  barCovered: overBar !== null && !overBar.closest('[role=toolbar]') && overBar.dataset.testid === 'panel-backdrop',
};
)JS";

using PanelLayers = WindowTest;

TEST_F(PanelLayers, BackdropReachesTheTitleBar) {
  auto alice = launch("alice");
  const std::string own_id =
      "await until(() => "
      "/^[0-9a-f]{64}$/.test(document.querySelector('[data-testid=own-id]')?.textContent ?? ''));";
  run(*alice, own_id + kEmptyListRead + "return true;");
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    if (theme == "dark") run(*alice, "byLabel('Switch to dark mode').click(); return true;");
    const Value chrome = run(*alice,
                             "await until(() => !document.querySelector('[role=dialog]'));"
                             "await new Promise((r) => requestAnimationFrame(() => "
                             "requestAnimationFrame(r)));"
                             "const bar = document.querySelector('[role=toolbar]');"
                             "return bar.getBoundingClientRect().top;");
    ASSERT_EQ(chrome.get<double>(), 36) << "the app bar sits below the title bar";
    // Samples: the empty left end of the app bar, and the middle of the title bar.
    const int bar_y = 36 + 22;
    const int title_y = 18;
    std::optional<Screen> before;
    ASSERT_TRUE(
        eventually([&] { return (before = Screen::capture(root_ / "before.ppm")).has_value(); }));

    screenshot(*alice, "start-screen-" + theme);
    run(*alice, "await press('Already have an account? Restore from a backup'); return true;");
    const Value geometry = run(*alice, kGeometry);
    ASSERT_TRUE(geometry.is_object()) << geometry.dump();
    const int middle = geometry["width"].get<int>() / 2;
    EXPECT_EQ(geometry["barCovered"], true) << geometry.dump();
    EXPECT_EQ(geometry["labelShown"], true) << geometry.dump();
    EXPECT_GE(geometry["dialogTop"].get<double>(), 36) << geometry.dump();
    EXPECT_LE(geometry["dialogBottom"].get<double>(), geometry["height"].get<double>())
        << geometry.dump();

    // On the screen: the app bar is dimmed like the rest below the title bar, which is not.
    // (The dark theme's bars are too dark to tell a dimmed pixel apart reliably.)
    if (theme == "light") {
      std::optional<Screen> after;
      const auto bar_sum = [&](const Screen& s) { return s.at(24, bar_y).sum(); };
      EXPECT_TRUE(eventually([&] {
        after = Screen::capture(root_ / "after.ppm");
        return after && bar_sum(*after) * 10 < bar_sum(*before) * 8;
      })) << "app bar before "
          << bar_sum(*before) << ", after " << (after ? bar_sum(*after) : -1);
      ASSERT_TRUE(after.has_value());
      EXPECT_NEAR(after->at(middle, title_y).sum(), before->at(middle, title_y).sum(), 24)
          << "the title bar is not dimmed";
    }
    screenshot(*alice, "panel-backdrop-" + theme);
    run(*alice, "byLabel('Close panel').click(); return true;");
  }
}

// Esc from the keyboard closes the layer on top in the real window, where the host's own
// key handling sees the key before the page does.
struct Layer {
  const char* name;
  const char* opener;  // the button that opens it, found in the page
  const char* shown;   // the layer while it is open, a selector
};

TEST_F(PanelLayers, EscClosesTheLayerOnTop) {
  std::string bob_id;
  {
    auto bob = launch("bob");
    bob_id = id_of(*bob);
    ASSERT_EQ(bob_id.size(), 64u) << bob->log();
    publish(*bob);
  }
  auto alice = launch("alice");
  const unsigned long window = wait_for_window("Orvalin", std::chrono::seconds(10));
  ASSERT_NE(window, 0u);
  const auto closes_on_esc = [&](const Layer& layer) {
    SCOPED_TRACE(layer.name);
    const std::string shown = std::string("document.querySelector(\"") + layer.shown + "\")";
    ASSERT_EQ(run(*alice, std::string("(await until(() => ") + layer.opener + ")).click();" +
                              "await until(() => " + shown + "); return true;"),
              true);
    type_keys(window, "\x1b");
    EXPECT_EQ(run(*alice, "await until(() => !" + shown + "); return true;"), true);
  };

  // On the start screen.
  for (const Layer& layer : {
           Layer{"panel", "buttonNamed('Already have an account? Restore from a backup')",
                 "[role=dialog] [aria-label='Close panel']"},
           Layer{"settings", "byLabel('Settings')", "[role=dialog][aria-label=Settings]"},
       })
    closes_on_esc(layer);

  // In a conversation.
  run(*alice, "await addFromRail('" + bob_id +
                  "'); await until(() => byLabel('Insert emoji')); return true;");
  for (const Layer& layer : {
           Layer{"conversation settings", "byLabel('Conversation settings')",
                 "[role=dialog][aria-label='Conversation settings']"},
           Layer{"new group", "byLabel('Create a new group from existing contacts')",
                 "[role=dialog][aria-label='New group']"},
           Layer{"emoji popover", "byLabel('Insert emoji')", "[role=menu][aria-label=Emoji]"},
       })
    closes_on_esc(layer);
}

}  // namespace
}  // namespace orvalin::desktop::gui
