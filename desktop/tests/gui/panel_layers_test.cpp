// Modal layers in the real window: a panel's backdrop covers the app bar and everything
// below the host's title bar, and no part of the panel hides under either bar. Checked
// in the page's geometry and on the screen itself, in both themes.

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
  run(*alice,
      "await until(() => "
      "/^[0-9a-f]{64}$/.test(document.querySelector('[data-testid=own-id]')?.textContent ?? '')); "
      "return true;");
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

}  // namespace
}  // namespace orvalin::desktop::gui
