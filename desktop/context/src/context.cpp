/*
 * Assembles the shell's Context from constants, build macros and data embedded at build time.
 * generate_context fills the configuration and package information, then adds the asset provider,
 * the permission set and the icon; it can fail on the version string or the icon's size, and then
 * returns just the error. generate_context_on_thread runs the same function on a larger stack and
 * hands its result back to the caller.
 */
#include "orvalin/desktop/context/context.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

namespace orvalin::desktop::context {

namespace shell = platform::shell;

// Generated at build time (CMakeLists.txt).
std::span<const std::uint8_t> default_icon_rgba() noexcept;
// Declared outside the unnamed namespace below: in there they would get internal linkage and no
// longer refer to the generated definitions.
std::span<const std::uint8_t> app_icon_png_blob() noexcept;
const shell::AssetTable& embedded_web_assets() noexcept;

namespace {

// Scripts, styles and fonts only from the app's own origin; images also from data: and
// blob: (attachments shown inline); no plugins, frames, forms or base URI.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data: blob:; connect-src 'self'; media-src 'self' blob:; "
    "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'self'; "
    "frame-ancestors 'none'; form-action 'none'; base-uri 'none'";

// The label has to stay kMainWindow, since permission_set names that same window in its grants.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.title = std::string(kProductName);
  w.entry = "index.html";
  w.width = 1100;
  w.height = 760;
  w.min_width = 480;
  w.min_height = 600;
  w.maximized = false;    // opens at its size, so that maximize and restore both work
  w.decorations = false;  // the page draws its own title bar
  w.resizable = true;
  w.visible = true;
  w.focused = true;
  w.zoom_hotkeys = false;
#ifdef ORVALIN_DEVTOOLS
  w.devtools = true;
#else
  w.devtools = false;
#endif
  return w;
}

}  // namespace

const shell::AssetTable& web_assets() noexcept {
  return embedded_web_assets();
}

std::span<const std::uint8_t> app_icon_png() noexcept {
  return app_icon_png_blob();
}

// Maps each listed operation to a single grant for the main window. An operation left out gets no
// entry at all, so a new one the page needs must be added to the list; one listed twice would get
// two grants.
shell::PermissionSet permission_set() {
  // Every operation the web UI uses; the shell has no others to grant.
  static constexpr std::string_view kGranted[] = {
      shell::ops::kAppVersion,
      shell::ops::kEventListen,
      shell::ops::kEventUnlisten,
      shell::ops::kWindowIsMaximized,
      shell::ops::kWindowInternalToggleMaximize,
      shell::ops::kWindowClose,
      shell::ops::kWindowMinimize,
      shell::ops::kWindowToggleMaximize,
      shell::ops::kWindowStartDragging,
      shell::ops::kAutostartEnable,
      shell::ops::kAutostartDisable,
      shell::ops::kAutostartIsEnabled,
      shell::ops::kDeepLinkGetCurrent,
      shell::ops::kNotificationIsPermissionGranted,
      shell::ops::kNotificationRequestPermission,
      shell::ops::kNotificationNotify,
      shell::ops::kProcessExit,
      shell::ops::kProcessRestart,
      shell::ops::kUpdaterCheck,
      shell::ops::kUpdaterDownloadAndInstall,
  };
  shell::PermissionSet set;
  for (std::string_view op : kGranted)
    set.granted[std::string(op)].push_back(shell::Grant{{std::string(kMainWindow)}});
  return set;
}

Result<shell::Context, std::string> generate_context(const shell::AssetTable& assets) {
  shell::Context ctx;
  ctx.config.product_name = std::string(kProductName);
  ctx.config.identifier = std::string(kIdentifier);
  ctx.config.version = std::string(kVersion);
  ctx.config.windows = {main_window()};
  ctx.config.content_security_policy = kContentSecurityPolicy;
  // The origin macro must be defined as a string even when there is no updater: empty leaves
  // update_endpoints empty. The manifest path starts with a slash and is appended as it stands, so
  // an origin ending in one would yield two in a row.
  ctx.config.deep_link_schemes = {std::string(kDeepLinkScheme)};
  // No origin, no endpoint; an endpoint without a key is a dormant channel (the shell's).
  if (constexpr std::string_view origin = ORVALIN_UPDATE_ORIGIN; !origin.empty())
    ctx.config.update_endpoints = {std::string(origin) + std::string(kManifestPath)};
  ctx.config.update_public_key = ORVALIN_UPDATE_PUBLIC_KEY;
#ifdef ORVALIN_DEVTOOLS
  ctx.config.dev_url = "http://127.0.0.1:5173/";
#endif

  // The configuration keeps the version as text, the package as a parsed SemVer; both come from
  // kVersion, so they cannot differ.
  auto version = shell::SemVer::parse(kVersion);
  if (!version) return Err("version: " + version.error());
  ctx.package.name = std::string(kProductName);
  ctx.package.version = std::move(*version);
  ctx.package.description =
      "Orvalin desktop client: drives the real AppController over the shell's in-process IPC";
  ctx.package.package_name = "orvalin-desktop";

  ctx.assets = std::make_unique<shell::AssetProvider>(assets);
  ctx.permissions = permission_set();

  auto rgba = default_icon_rgba();
  // Four bytes a pixel, so exactly 4096 bytes. Checked first because the Icon below states 32 x 32
  // whatever the data holds.
  if (rgba.size() != 32 * 32 * 4) return Err(std::string("default window icon is not 32 x 32"));
  ctx.default_window_icon = shell::Icon{32, 32, {rgba.begin(), rgba.end()}};
  return ctx;
}

Result<shell::Context, std::string> generate_context_on_thread(const shell::AssetTable& assets) {
  // Lives on the caller's stack and is shared with the thread by pointer, which holds because this
  // function joins before it returns. The optional starts empty since there is no result until the
  // thread makes one.
  struct Job {
    const shell::AssetTable* assets;
    std::optional<Result<shell::Context, std::string>> result;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8 shifted left by 20 is 8388608 bytes. It has to be set before pthread_create, which reads the
  // attributes once.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        j->result.emplace(generate_context(*j->assets));
        return nullptr;
      },
      &job);
  // A started thread no longer depends on the attributes, so releasing them before the check
  // covers success and failure alike.
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno. After a failure `thread` is
  // not valid and must not be joined.
  if (rc != 0)
    return Err("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  // Once joined, the thread's writes are visible here and `result` is filled, with either a
  // context or generate_context's error.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace orvalin::desktop::context
