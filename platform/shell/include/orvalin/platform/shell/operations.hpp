#pragma once

// The shell operations the page can call through its client modules (platform/shell/js).
// Grants in a PermissionSet can only name these: an identifier outside this list is an
// operation the shell does not have.

#include <array>
#include <string_view>

namespace orvalin::platform::shell::ops {

inline constexpr std::string_view kWindowMinimize = "window:minimize";
inline constexpr std::string_view kWindowToggleMaximize = "window:toggle_maximize";
// The drag region's double click; the same action as toggle_maximize.
inline constexpr std::string_view kWindowInternalToggleMaximize = "window:internal_toggle_maximize";
inline constexpr std::string_view kWindowClose = "window:close";  // a close request of the window
inline constexpr std::string_view kWindowIsMaximized = "window:is_maximized";
inline constexpr std::string_view kWindowStartDragging = "window:start_dragging";
inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kAppVersion = "app:version";
inline constexpr std::string_view kAutostartIsEnabled = "autostart:is_enabled";
inline constexpr std::string_view kAutostartEnable = "autostart:enable";
inline constexpr std::string_view kAutostartDisable = "autostart:disable";
inline constexpr std::string_view kDeepLinkGetCurrent = "deep_link:get_current";
inline constexpr std::string_view kNotificationIsPermissionGranted =
    "notification:is_permission_granted";
inline constexpr std::string_view kNotificationRequestPermission =
    "notification:request_permission";
inline constexpr std::string_view kNotificationNotify = "notification:notify";
inline constexpr std::string_view kUpdaterCheck = "updater:check";
inline constexpr std::string_view kUpdaterDownloadAndInstall = "updater:download_and_install";
inline constexpr std::string_view kProcessExit = "process:exit";
inline constexpr std::string_view kProcessRestart = "process:restart";

inline constexpr std::array kAll = {
    kWindowMinimize,
    kWindowToggleMaximize,
    kWindowInternalToggleMaximize,
    kWindowClose,
    kWindowIsMaximized,
    kWindowStartDragging,
    kEventListen,
    kEventUnlisten,
    kAppVersion,
    kAutostartIsEnabled,
    kAutostartEnable,
    kAutostartDisable,
    kDeepLinkGetCurrent,
    kNotificationIsPermissionGranted,
    kNotificationRequestPermission,
    kNotificationNotify,
    kUpdaterCheck,
    kUpdaterDownloadAndInstall,
    kProcessExit,
    kProcessRestart,
};

// Events the shell emits to the page (event:listen names them).
inline constexpr std::string_view kEventWindowResized = "window:resized";
inline constexpr std::string_view kEventDeepLink = "deep-link://new-url";

}  // namespace orvalin::platform::shell::ops
