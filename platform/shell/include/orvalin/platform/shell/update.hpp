#pragma once

// Self-update: a release manifest fetched over HTTPS, semantic versions compared with the
// running one, and a package accepted only when its minisign signature verifies under the
// built-in key, before a byte of it is written. Installing replaces the executable
// atomically (temporary file beside it, fsync, rename).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalin/result.hpp"

namespace orvalin::platform::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // ignored by comparisons

  // Strict semver 2.0.0 (no leading zeros, no "v" prefix).
  static Result<SemVer, std::string> parse(std::string_view text);
  std::string to_string() const;
};
// Precedence as semver 2.0.0 section 11 says; build metadata plays no part.
int compare(const SemVer& a, const SemVer& b) noexcept;

// A minisign public key: the key id and the Ed25519 key.
struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};

  // The key file's text ("untrusted comment: ...\n" then the base64 line) or the bare
  // base64 line.
  static Result<MinisignKey, std::string> parse(std::string_view text);
  // Standard base64 of the key file's text, as the build setting carries it.
  static Result<MinisignKey, std::string> parse_base64(std::string_view b64);
};

// Verifies a minisign signature file's text (untrusted comment, signature line, trusted
// comment, global signature) over `data`: "ED" signs BLAKE2b-512 of the data, legacy "Ed"
// the data itself; the key id must match; the global signature covers the signature and
// the trusted comment. Answers the trusted comment.
Result<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                 std::string_view signature_text,
                                                 std::span<const std::uint8_t> data);

// One release manifest: {"version", "notes", "pub_date", "platforms": {target: {"url",
// "signature"}}}, the signature being standard base64 of the signature file's text.
struct ReleaseManifest {
  SemVer version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of this machine's target
  std::string signature;  // decoded signature file text
};

// The origin ("https://host" or "https://host:port") of an https update endpoint, for the
// page's content-security policy; nothing for any other scheme, or for an authority with
// user information or characters a policy or an attribute could be bent by.
std::optional<std::string> update_origin(std::string_view endpoint);

// Whether the update channel is live: a release key that parses and an https endpoint
// with a usable origin. Without a key nothing could verify, so a channel that is not live
// is dormant: nothing asks its endpoint anything.
bool update_channel_live(std::span<const std::string> endpoints, std::string_view public_key_b64);
inline constexpr std::string_view kUpdateChannelDormant =
    "the update channel is dormant: this build has no release key to verify updates with";

// The target name a manifest lists this machine under, e.g. "linux-x86_64".
std::string_view update_target() noexcept;
Result<ReleaseManifest, std::string> parse_manifest(std::string_view json,
                                                    std::string_view target = update_target());

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https URLs of the manifest, tried in order
  std::string public_key_b64;          // see MinisignKey::parse_base64
  SemVer current;
  // The file that an install replaces; empty means the running executable.
  std::filesystem::path target;
  std::size_t max_manifest_bytes = 64u << 10;
  std::size_t max_package_bytes = 256u << 20;
  // Tests only: extra PEM trust roots for the loopback HTTPS server.
  std::string test_ca_file;
};

// Blocking; run off the main thread.
class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // The offered release when it is newer than the running version; nothing when it is the
  // same or older. An error when no endpoint answered a usable manifest, and
  // kUpdateChannelDormant, without a request, when the channel is not live.
  Result<std::optional<ReleaseManifest>, std::string> check() const;
  // Downloads the package (size-capped), verifies it, then installs it over the target.
  // On any failure the target is unchanged and the text says why.
  Result<void, std::string> download_and_install(const ReleaseManifest& release) const;
  // Verifies, then replaces the target: only when the user can write it (the directory for
  // the temporary file, the file for the rename), keeping its mode.
  Result<void, std::string> install(std::span<const std::uint8_t> package,
                                    std::string_view signature_text) const;

  const UpdaterSettings& settings() const noexcept { return settings_; }

 private:
  UpdaterSettings settings_;
};

}  // namespace orvalin::platform::shell
