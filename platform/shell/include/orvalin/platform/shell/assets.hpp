#pragma once

// The web page's files, compiled into the executable as brotli streams and decompressed on
// every request, so no second, decompressed copy of the table stays in memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin::platform::shell {

// One entry of a generated table: a path beginning with "/" and its brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// What the asset step of the build generates (see cmake/OrvalinAssets.cmake): the entries
// sorted by path, and the content-security-policy sources ('sha256-...') of every script.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_digests;
};

// A served asset: the decompressed bytes and the content type they go out with.
struct ServedAsset {
  std::string path;  // the table path that answered (after the fallbacks)
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) noexcept : table_(table) {}

  // The decompressed bytes of exactly that table path, or nothing. A body that does not
  // decompress counts as missing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const noexcept { return table_.entries; }
  std::span<const std::string_view> script_digests() const noexcept {
    return table_.script_digests;
  }

  // The serving rule for one request path of the app's own origin: a trailing "/" goes,
  // the path is percent-decoded (bad UTF-8 becomes U+FFFD), "" means "index.html", then
  // the key, key + ".html", key + "/index.html" and "/index.html" are tried in that order.
  // Nothing only when none of them decompresses.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

 private:
  AssetTable table_;
};

// The content type of a served body: from the bytes for images, else from the name's
// extension; "application/octet-stream" when neither tells.
std::string content_type(std::string_view path, std::span<const std::uint8_t> bytes);

// Percent-decodes a URL path; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

}  // namespace orvalin::platform::shell
