/*
 * Looks for a newer release, downloads it and puts it in place of the installed program.
 * Updater::check asks the configured endpoints in order and turns the first usable answer into a
 * ReleaseManifest, which download_and_install takes to fetch the package and hand its bytes to
 * install. There the minisign signature is verified against the configured public key before the
 * target path is even looked up, so a refused package leaves the installed file untouched. Errors
 * travel upwards as text in a Result, and the updater's settings are what the steps share, so
 * install also works alone on bytes obtained elsewhere.
 */
#include "orvalin/platform/shell/update.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "orvalin/platform/crypto/encoding.hpp"
#include "orvalin/platform/files/files.hpp"
#include "orvalin/platform/http/client.hpp"
#include "orvalin/platform/json/json.hpp"

namespace orvalin::platform::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The pieces are views into s, so s must outlive them. Empty pieces are kept: "1..2" gives "1", ""
// and "2", and empty text gives one empty piece. The version parser relies on this to notice a
// missing identifier.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// An empty identifier fails here too, which is how "a..b" or a trailing separator gets refused.
bool identifier_chars(std::string_view s) {
  return !s.empty() && s.find_first_not_of(
                           "0123456789abcdefghijklmnopqrstuvwxyz"
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") == std::string_view::npos;
}

// Reads one number of a version core. "0" passes and "01" does not, because a leading zero is
// allowed only when it is the whole number.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value beyond 64 bits as an error, so 99999999999999999999 is refused
  // instead of wrapping round.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The lines of a minisign file, without the final line break; CR LF accepted.
std::vector<std::string> lines_of(std::string_view text) {
  // The lines are copied into strings of their own, so the result does not depend on the text
  // passed in.
  std::vector<std::string> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  // "a\n" splits into "a" and "", and the loop drops that tail along with further blank lines at
  // the end. Blank lines in the middle stay and count towards the line numbers the callers check.
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

bool is_https(std::string_view url) {
  return url.starts_with("https://");
}

}  // namespace

// Works from the right end inwards: build, then pre-release, then the three numbers. The build has
// to come off first because it may contain a hyphen: "1.0.0+a-b" has the build "a-b" and no
// pre-release.
Result<SemVer, std::string> SemVer::parse(std::string_view text) {
  const auto bad = [&] { return Err("not a semantic version: \"" + std::string(text) + "\""); };
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    // Build identifiers may have leading zeros, unlike the numeric pre-release ones below.
    // "1.0.0+" leaves one empty identifier and is refused.
    for (std::string_view id : split(v.build, '.'))
      if (!identifier_chars(id)) return bad();
    core = core.substr(0, plus);
  }
  // Only the first hyphen separates, so "1.0.0-a-b" has the single pre-release identifier "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(core.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return bad();
      // "01" is refused while "0" and "01a" pass. compare depends on this when it ranks numeric
      // identifiers by their length.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad();
      v.pre_release.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return bad();
  auto major = numeric(parts[0]), minor = numeric(parts[1]), patch = numeric(parts[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Puts back the separators that parse removed, so a parsed version prints as the text it came
// from.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i)
    s += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

// Gives -1, 0 or 1 by semantic version precedence. The build is left out, so two versions that
// differ only there compare as equal.
int compare(const SemVer& a, const SemVer& b) noexcept {
  const auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A pre-release ranks below its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return three(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  // The first differing identifier decides. If the shorter list runs out first, the lengths are
  // compared after the loop.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer run of digits is the larger number, so "11" ranks above
      // "2", and equal lengths can be compared as text. Nothing is converted, so an identifier of
      // any length cannot overflow.
      if (x.size() != y.size()) return three(x.size(), y.size());
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: alpha is below alpha.1.
  return three(a.pre_release.size(), b.pre_release.size());
}

// Takes either the two-line key file or its base64 line alone; the comment line is dropped without
// being read further.
Result<MinisignKey, std::string> MinisignKey::parse(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return Err(std::string("update public key is not a minisign key"));
  // The decoded key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  // The size test has to come before the bytes are indexed and copied.
  auto raw = crypto::from_base64(lines[0]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Err(std::string("update public key is not a minisign Ed25519 key"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

// Two layers of base64 are undone: this one wraps the whole key file, and parse decodes the key
// line inside it.
Result<MinisignKey, std::string> MinisignKey::parse_base64(std::string_view b64) {
  auto text = crypto::from_base64(b64);
  if (!text) return Err(std::string("update public key is not valid base64"));
  return parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// Returns the trusted comment once two signatures hold: the first covers the data, the second
// covers the first signature together with that comment. Both are checked with the same public
// key.
Result<std::string, std::string> minisign_verify(const MinisignKey& key,
                                                 std::string_view signature_text,
                                                 std::span<const std::uint8_t> data) {
  // sodium_init may be called repeatedly and returns 1 when the library is already set up, so only
  // a negative result is a failure.
  if (sodium_init() < 0) return Err(std::string("signature check unavailable"));
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return Err(std::string("update signature is not a minisign signature"));
  // The second line decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. The fourth is a bare 64-byte signature.
  auto sig = crypto::from_base64(lines[1]);
  auto global = crypto::from_base64(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return Err(std::string("update signature is not a minisign signature"));
  // The case of the second letter tells what was signed: "ED" means a digest of the data, "Ed" the
  // data itself. Using the wrong form would make a good signature fail.
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    prehashed = false;
  } else {
    return Err(std::string("update signature uses an unknown algorithm"));
  }
  // Comparing the ids first gives a wrong key its own message. A matching id proves nothing by
  // itself; the signature checks below decide.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return Err(std::string("update signature was made with another key (key id mismatch)"));
  const std::uint8_t* signature = sig->data() + 10;
  int verified;
  if (prehashed) {
    // The digest is 64 bytes of unkeyed BLAKE2b. Its length is part of the hash's parameters, so
    // another size would give different bytes and not just a shorter digest.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified =
        crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.public_key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature, data.data(), data.size(), key.public_key.data());
  }
  if (verified != 0) return Err(std::string("update signature does not verify"));
  std::string trusted = lines[2].substr(std::strlen("trusted comment: "));
  // The message is the 64 signature bytes, without algorithm and key id, followed by the comment
  // without its prefix. This ties the comment to this one signature, so a comment taken from
  // another signature file fails.
  Bytes global_message(signature, signature + 64);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(),
                                  key.public_key.data()) != 0)
    return Err(std::string("update signature's trusted comment does not verify"));
  return trusted;
}

// The processor the program is built for picks the name at compile time. Release manifests must
// use the same spelling as the key under "platforms", or the lookup finds nothing.
std::string_view update_target() noexcept {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Reduces an endpoint to scheme and authority, keeping a port if there is one. The text is cut at
// the first slash, question mark or hash; with none of them, all of it is the authority.
std::optional<std::string> update_origin(std::string_view endpoint) {
  constexpr std::string_view kScheme = "https://";
  if (!endpoint.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = endpoint.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  // Colons and brackets are let through for ports and IPv6 literals. An authority with a space,
  // semicolon, quote or "@" is refused as a whole, not stripped, since the origin may end up
  // inside a policy string.
  for (const char c : authority) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return std::nullopt;
  }
  return std::string(kScheme) + std::string(authority);
}

// Decides from the settings alone, without any network access: the key must parse and at least one
// endpoint must have an origin. An empty list gives false.
bool update_channel_live(std::span<const std::string> endpoints, std::string_view public_key_b64) {
  if (!MinisignKey::parse_base64(public_key_b64)) return false;
  return std::any_of(endpoints.begin(), endpoints.end(), [](const std::string& endpoint) {
    return update_origin(endpoint).has_value();
  });
}

// Turns a manifest into the release for one target and stops at the first problem. Version,
// platforms, url and signature are required. The signature is only decoded here; install verifies
// it.
Result<ReleaseManifest, std::string> parse_manifest(std::string_view text,
                                                    std::string_view target) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return Err(std::string("update manifest is not a JSON object"));
  const json::Value& v = *doc;
  // The pointer leads into doc and is good only while doc lives. Null stands for both a missing
  // field and one that is not a string, so an optional field of the wrong type is skipped like an
  // absent one.
  const auto str = [&](const json::Value& obj, const char* key) -> const std::string* {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* version = str(v, "version");
  if (version == nullptr) return Err(std::string("update manifest has no version"));
  std::string_view version_text = *version;
  // One leading "v" is dropped here, so "v1.2.0" works in a manifest although SemVer::parse
  // refuses it.
  if (version_text.starts_with("v")) version_text.remove_prefix(1);
  auto semver = SemVer::parse(version_text);
  if (!semver) return Err(std::move(semver).error());
  ReleaseManifest m;
  m.version = std::move(*semver);
  if (const std::string* notes = str(v, "notes")) m.notes = *notes;
  if (const std::string* date = str(v, "pub_date")) m.pub_date = *date;
  auto platforms = v.find("platforms");
  if (platforms == v.end() || !platforms->is_object())
    return Err(std::string("update manifest has no platforms"));
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object())
    return Err("update manifest offers nothing for " + std::string(target));
  const std::string* url = str(*entry, "url");
  const std::string* signature = str(*entry, "signature");
  if (url == nullptr || signature == nullptr)
    return Err(std::string("update manifest entry lacks url or signature"));
  if (!is_https(*url)) return Err(std::string("update package URL is not https"));
  // The field holds base64 of the whole signature file; the decoded text is what minisign_verify
  // takes.
  auto sig_text = crypto::from_base64(*signature);
  if (!sig_text) return Err(std::string("update signature is not valid base64"));
  m.url = *url;
  m.signature.assign(sig_text->begin(), sig_text->end());
  return m;
}

namespace {

// Each request gets a client of its own because the body limit differs between manifests and
// packages.
http::Client client_for(const UpdaterSettings& s, std::size_t max_body) {
  http::ClientOptions options;
  options.max_body_bytes = max_body;
  options.test_ca_file = s.test_ca_file;
  return http::Client(options);
}

// A configured target wins; otherwise the link under /proc names the file this process was started
// from.
Result<std::filesystem::path, std::string> install_target(const UpdaterSettings& s) {
  if (!s.target.empty()) return s.target;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err("cannot find the running executable: " + ec.message());
  return exe;
}

}  // namespace

// There are three outcomes: an error when no endpoint gave a usable answer, an empty optional when
// there is nothing newer, and a manifest to install. Later endpoints are tried only after earlier
// ones failed.
Result<std::optional<ReleaseManifest>, std::string> Updater::check() const {
  if (!update_channel_live(settings_.endpoints, settings_.public_key_b64))
    return Err(std::string(kUpdateChannelDormant));
  std::string last_error;
  for (const std::string& endpoint : settings_.endpoints) {
    // The test above needs just one usable endpoint, so the list may still hold others that must
    // be passed over.
    if (!is_https(endpoint)) {
      last_error = "update endpoint is not https: " + endpoint;
      continue;
    }
    auto response = client_for(settings_, settings_.max_manifest_bytes).get(endpoint);
    if (!response) {
      last_error = "update check failed: " + response.error().text();
      continue;
    }
    if (response->body_error) {
      last_error = "update check failed: " + response->body_error->text();
      continue;
    }
    // This must come before the range test: 204 lies within 200 to 299, and its empty body would
    // then fail to parse as a manifest.
    if (response->status == 204) return std::optional<ReleaseManifest>();
    if (response->status < 200 || response->status > 299) {
      last_error = "update check failed: the server answered " + std::to_string(response->status);
      continue;
    }
    auto manifest = parse_manifest(response->body);
    if (!manifest) {
      last_error = std::move(manifest).error();
      continue;
    }
    // The first readable manifest settles the matter, even if a later endpoint would offer a newer
    // version. An equal version with another build also counts as nothing new.
    if (compare(manifest->version, settings_.current) <= 0) return std::optional<ReleaseManifest>();
    return std::optional<ReleaseManifest>(std::move(*manifest));
  }
  // Each failed round overwrites the text, so the caller sees the last endpoint's failure. It is
  // set by now: a live channel has at least one endpoint, and a round that does not return records
  // an error.
  return Err(std::move(last_error));
}

// The URL is tested again because the release comes from the caller and need not have passed
// through parse_manifest.
Result<void, std::string> Updater::download_and_install(const ReleaseManifest& release) const {
  if (!is_https(release.url)) return Err(std::string("update package URL is not https"));
  auto response = client_for(settings_, settings_.max_package_bytes).get(release.url);
  if (!response) return Err("update download failed: " + response.error().text());
  if (response->body_error) return Err("update download failed: " + response->body_error->text());
  if (response->status < 200 || response->status > 299)
    return Err("update download failed: the server answered " + std::to_string(response->status));
  // The package is not copied: the span refers to the response body, which lives until install
  // returns.
  const auto* data = reinterpret_cast<const std::uint8_t*>(response->body.data());
  return install(std::span(data, response->body.size()), release.signature);
}

// Checks in a fixed order: key, signature, target, permissions, and only then the write. An error
// at any of the earlier steps returns before anything is written.
Result<void, std::string> Updater::install(std::span<const std::uint8_t> package,
                                           std::string_view signature_text) const {
  auto key = MinisignKey::parse_base64(settings_.public_key_b64);
  if (!key) return Err(std::move(key).error());
  if (package.empty()) return Err(std::string("update package is empty"));
  if (auto verified = minisign_verify(*key, signature_text, package); !verified)
    return Err(std::move(verified).error());
  auto target = install_target(settings_);
  if (!target) return Err(std::move(target).error());
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0)
    return Err("cannot install the update over " + target->string() + ": " + std::strerror(errno));
  // Both the file and its folder must be the user's to change: the rename needs the folder,
  // and a file the user cannot write is not theirs to replace.
  if (::access(target->c_str(), W_OK) != 0 || ::access(target->parent_path().c_str(), W_OK) != 0)
    return Err("cannot install the update: " + target->string() +
               " is not writable by this user; install the new version with the system's "
               "package manager");
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755. Without the
  // old mode the new program could lose its execute bit and fail to start.
  auto written = files::write_file_atomic(*target, package, st.st_mode & 07777);
  if (!written) return Err("cannot install the update: " + written.error().text);
  return {};
}

}  // namespace orvalin::platform::shell
