#pragma once

// The desktop program's application context: everything the shell starts from, fixed when
// the program is built (identity, the window "main", the deep-link scheme, the updater's
// endpoint and key, the embedded page, the icons and the permission set of the page).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvalin/platform/shell/context.hpp"
#include "orvalin/platform/shell/operations.hpp"
#include "orvalin/result.hpp"

namespace orvalin::desktop::context {

inline constexpr std::string_view kProductName = "Orvalin";
inline constexpr std::string_view kIdentifier = "com.orvalin.messaging";
inline constexpr std::string_view kVersion = "0.1.43";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDeepLinkScheme = "orvalin";
inline constexpr std::string_view kManifestPath = "/updates/latest.json";

// The page table the build embedded (the CMake cache value ORVALIN_WEB_DIR, the stand-in
// page until the web UI's dist/ is wired in).
const platform::shell::AssetTable& web_assets() noexcept;

// The 128 x 128 RGBA PNG of the window and tray icon, embedded outside the table.
std::span<const std::uint8_t> app_icon_png() noexcept;

// The permission set of the page: every shell operation the web UI uses, granted to the
// app's own content in the window "main" and to nothing else.
platform::shell::PermissionSet permission_set();

// The configuration and package information (see context.cpp for every value), the asset
// provider over `assets`, the 32 x 32 default window icon and the permission set.
Result<platform::shell::Context, std::string> generate_context(
    const platform::shell::AssetTable& assets);

// generate_context on a thread of its own with an 8 MiB stack, joined at once. Fails with
// "unable to create thread with 8MiB stack: " and the system's text when the thread cannot
// be made, or with generate_context's error.
Result<platform::shell::Context, std::string> generate_context_on_thread(
    const platform::shell::AssetTable& assets);

}  // namespace orvalin::desktop::context
