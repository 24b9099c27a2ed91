#pragma once

// What orvalin-app-server lets through. It drives a real account, so only its own page may
// talk to it: every request must name the server's exact loopback address as its Host,
// and a command must be a POST of JSON whose Origin is that same address. A page of any
// other site (or a DNS name rebound to 127.0.0.1) is refused before the controller sees it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::tools::app_server {

// Served with every asset: scripts, styles and fonts from this origin only, images also
// from data: and blob:, connections to this origin and the update endpoint's, no objects,
// frames or base URI.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data: blob:; connect-src 'self'" ORVALIN_UPDATE_CONNECT_SRC
    "; object-src 'none'; frame-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The largest request body: a 4 MiB attachment in base64 inside its JSON, with room.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view host;  // empty when absent
  std::optional<std::string_view> origin;
  std::string_view content_type;  // empty when absent
};

enum class Route { Command, Asset, Bridge };

// The developer bridge's base path: fixed decision views for the web UI's demo, served
// only when the server was started with the bridge on.
inline constexpr std::string_view kBridgePath = "/api/bridge";

struct Refusal {
  unsigned status;
  std::string reason;
};

// The route of an acceptable request, or why it is refused.
struct Verdict {
  std::optional<Route> route;
  Refusal refusal;
};

// `self` is "127.0.0.1:PORT", the address the server listens on. With the bridge off its
// paths are assets like any other (and found in no build).
Verdict check_request(const RequestHead& head, std::string_view self, bool bridge);

// The file under `root` that an asset request names ("/" is index.html), or nothing when
// the path is not a plain relative one (dot segments, back slashes, NUL, encoded bytes
// outside the safe set) or leaves the root.
std::optional<std::filesystem::path> asset_path(const std::filesystem::path& root,
                                                std::string_view target);

// The content type of an asset by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace orvalin::tools::app_server
