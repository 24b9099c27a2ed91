#pragma once

// What the shell is started from, fixed when the program is built: the configuration,
// the package information, the embedded page, the default window icon and the permission
// set of the page. The host builds one (generate_context) and moves it into the builder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalin/platform/shell/assets.hpp"
#include "orvalin/platform/shell/permissions.hpp"
#include "orvalin/platform/shell/update.hpp"

namespace orvalin::platform::shell {

// Raw RGBA pixels, rows top to bottom.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string entry = "index.html";  // a path of the asset table
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool maximized = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool zoom_hotkeys = false;
  bool devtools = false;  // the web inspector; only development builds turn it on
};

struct Config {
  std::string product_name;
  std::string identifier;  // reverse-domain; names the data directory and the D-Bus name
  std::string version;
  std::vector<WindowConfig> windows;
  // Sent as a Content-Security-Policy header with every served asset and put into every
  // served HTML page as a meta element, with the table's script digests added to
  // script-src. Empty: no policy.
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> update_endpoints;
  std::string update_public_key;  // standard base64 of a minisign public-key file
  std::string dev_url;            // development builds only; empty otherwise
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct Context {
  Config config;
  PackageInfo package;
  std::unique_ptr<AssetProvider> assets;
  Icon default_window_icon;
  PermissionSet permissions;
};

}  // namespace orvalin::platform::shell
