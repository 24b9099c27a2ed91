// The desktop program's application context: the values other parts rely on, the
// permission set naming only operations the shell has, the embedded page and icons.

#include "orvalin/desktop/context/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "orvalin/platform/shell/operations.hpp"
#include "orvalin/platform/shell/update.hpp"

namespace orvalin::desktop::context {
namespace {

namespace shell = platform::shell;

// Assembles a big-endian number, the byte order of PNG headers: bytes 00 00 01 00 give 256. The
// widening to 32 bits comes before the shift, since a byte promoted to int would overflow when its
// top bit is shifted by 24. The caller must make sure that at + 3 lies inside the span.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(Context, BuiltOnItsOwnThreadWithTheProgramsValues) {
  auto ctx = generate_context_on_thread(web_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  const shell::Config& c = ctx->config;
  EXPECT_EQ(c.product_name, "Orvalin");
  EXPECT_EQ(c.identifier, "com.orvalin.messaging");
  EXPECT_EQ(c.identifier.size(), 21u);
  EXPECT_EQ(c.version, "0.1.43");
  EXPECT_EQ(ctx->package.version.to_string(), "0.1.43");
  EXPECT_EQ(ctx->package.package_name, "orvalin-desktop");
  EXPECT_EQ(ctx->package.name, "Orvalin");
  EXPECT_TRUE(ctx->package.authors.empty());
  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Orvalin");
  EXPECT_EQ(w.entry, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1100, 760));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(480, 600));
  EXPECT_FALSE(w.maximized);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.visible && w.resizable && w.focused);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_FALSE(w.devtools);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"orvalin"});
  // The build's update channel: both values set (a release build) or a dormant channel.
  const std::string origin = ORVALIN_BUILT_UPDATE_ORIGIN;
  const std::string key = ORVALIN_BUILT_UPDATE_PUBLIC_KEY;
  if (origin.empty()) {
    EXPECT_TRUE(c.update_endpoints.empty());
  } else {
    EXPECT_EQ(c.update_endpoints, std::vector<std::string>{origin + "/updates/latest.json"});
  }
  EXPECT_EQ(c.update_public_key, key);
  // One value alone must not make the channel live: a build with an origin but no key still
  // expects false here.
  EXPECT_EQ(shell::update_channel_live(c.update_endpoints, c.update_public_key),
            !origin.empty() && !key.empty());
}

TEST(Context, PolicyIsStrict) {
  auto ctx = generate_context(web_assets());
  ASSERT_TRUE(ctx.ok());
  const std::string& p = ctx->config.content_security_policy;
  for (const char* part :
       {"default-src 'self'", "script-src 'self'", "style-src 'self'", "font-src 'self'",
        "img-src 'self' data: blob:", "object-src 'none'", "frame-src 'none'", "base-uri 'none'"})
    EXPECT_NE(p.find(part), std::string::npos) << part;
  // Searches the whole policy, so neither keyword may appear under any directive, not just under
  // script-src.
  EXPECT_EQ(p.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(p.find("unsafe-eval"), std::string::npos);
}

TEST(Context, PermissionsGrantOnlyShellOperationsToMain) {
  shell::PermissionSet set = permission_set();
  // Equal counts plus the membership check in the loop mean that, with no operation listed twice,
  // every shell operation is granted and nothing else is.
  EXPECT_EQ(set.granted.size(), shell::ops::kAll.size());
  for (const auto& [op, grants] : set.granted) {
    SCOPED_TRACE(op);
    EXPECT_NE(std::find(shell::ops::kAll.begin(), shell::ops::kAll.end(), op),
              shell::ops::kAll.end());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
  }
  // The accepted caller; each refusal below changes the operation, the window label, or the origin
  // together with the flag.
  const shell::Caller main{"main", "orvalin-app://localhost", true};
  EXPECT_TRUE(shell::check_permission(set, shell::ops::kWindowClose, main).ok());
  EXPECT_TRUE(shell::check_permission(set, shell::ops::kProcessRestart, main).ok());
  EXPECT_FALSE(shell::check_permission(set, "window:set_title", main).ok());
  EXPECT_FALSE(shell::check_permission(set, "deep_link:register", main).ok());
  EXPECT_FALSE(
      shell::check_permission(set, shell::ops::kWindowClose, {"other", main.origin, true}).ok());
  EXPECT_FALSE(
      shell::check_permission(set, shell::ops::kWindowClose, {"main", "http://127.0.0.1:1", false})
          .ok());
}

TEST(Context, EmbeddedPageAndIcons) {
  auto ctx = generate_context(web_assets());
  ASSERT_TRUE(ctx.ok());
  auto index = ctx->assets->serve("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime_type, "text/html");
  std::string html(index->bytes.begin(), index->bytes.end());
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // The policy allows scripts from 'self' only, without unsafe-inline, so a web engine that
  // applies it would refuse to run an inline script.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script in the entry page";
  for (const char* path : {"/favicon.png", "/shell/core.js", "/shell/window.js", "/shell/event.js",
                           "/shell/autostart.js", "/shell/notification.js", "/shell/updater.js",
                           "/shell/process.js", "/shell/deep-link.js"})
    EXPECT_TRUE(ctx->assets->get(path).has_value()) << path;
  auto favicon = ctx->assets->get("/favicon.png").value();
  // A PNG opens with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes in all, so the fixed
  // offsets below are inside the data. Width starts at 8 + 4 + 4 = 16, after the chunk's length
  // and type, height at 20, and the colour type is byte 25.
  ASSERT_GT(favicon.size(), 33u);
  EXPECT_EQ(be32(favicon, 16), 256u);
  EXPECT_EQ(be32(favicon, 20), 256u);
  EXPECT_EQ(favicon[25], 6) << "RGBA";
  auto icon = app_icon_png();
  ASSERT_GT(icon.size(), 33u);
  EXPECT_EQ(be32(icon, 16), 128u);
  EXPECT_EQ(be32(icon, 20), 128u);
  EXPECT_EQ(icon[25], 6);
  const shell::Icon& d = ctx->default_window_icon;
  EXPECT_EQ(d.width, 32u);
  EXPECT_EQ(d.height, 32u);
  ASSERT_EQ(d.rgba.size(), 4096u);
  // Alpha is the fourth byte of each pixel, so index 7 belongs to pixel 1. The assertion ends the
  // test at the first pixel that is not opaque instead of reporting up to 1024 of them.
  for (std::size_t i = 3; i < d.rgba.size(); i += 4)
    ASSERT_EQ(d.rgba[i], 255) << "opaque pixel " << i / 4;
}

// Reads in binary mode for an exact comparison. A file that cannot be opened yields an empty
// vector and no error.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table serves the page of the directory the build embedded, byte for byte, with every
// file of that directory and every file its entry page names; by default that is the web
// UI itself, never the stand-in.
TEST(Context, EmbedsTheBuiltWebDirectory) {
  const std::filesystem::path dir = ORVALIN_BUILT_WEB_DIR;
  const shell::AssetProvider assets(web_assets());
  auto index = assets.serve("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->bytes, file_bytes(dir / "index.html"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Asset keys are rooted at the web directory with a leading slash: a file assets/a.js below it
    // is looked up as /assets/a.js.
    const std::string path = "/" + std::filesystem::relative(entry.path(), dir).string();
    SCOPED_TRACE(path);
    const auto served = assets.get(path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, file_bytes(entry.path()));
  }
  const std::string html(index->bytes.begin(), index->bytes.end());
  // The paths its src and href attributes name (std::regex trips g++ 12's warnings under
  // the sanitizers, so a plain scan).
  std::vector<std::string> names;
  // The leading space keeps attributes such as data-src out, and the closing slash limits the scan
  // to paths that start at the root, the form the asset table uses.
  for (const std::string attribute : {" src=\"/", " href=\"/"}) {
    for (std::size_t at = html.find(attribute); at != std::string::npos;
         at = html.find(attribute, at + 1)) {
      // Steps back by one to keep the slash. The src pattern has 7 characters, so a match at 10
      // gives start 16; with the closing quote at 21 the name is the 5 characters /a.js.
      const std::size_t start = at + attribute.size() - 1;
      names.push_back(html.substr(start, html.find('"', start) - start));
    }
  }
  // Without this, a page in which the scan finds nothing would pass the loop below unchecked.
  EXPECT_FALSE(names.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto served = assets.get(name);
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(served->empty());
  }
  // The script's name is matched by prefix and suffix only, leaving the part between them free to
  // differ from build to build.
  if (ORVALIN_BUILT_REAL_UI) {
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
      return name.starts_with("/assets/index-") && name.ends_with(".js");
    })) << html;
    EXPECT_FALSE(assets.get("/assets/standin.js").has_value());
  }
}

}  // namespace
}  // namespace orvalin::desktop::context
