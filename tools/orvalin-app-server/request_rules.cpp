/*
 * Decides, from a request's head alone, whether it is answered and by which route, and then which
 * file an asset request names and what type it is sent as. check_request comes first and tests the
 * Host before anything else; a refusal carries the HTTP status and a reason. asset_path builds its
 * result segment by segment from an allowed set of characters and decodes nothing. All of it works
 * on the text it is given: no file is opened and no state is kept between calls.
 */
#include "request_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvalin::tools::app_server {
namespace {

// The sizes must be compared first, since this form of std::equal reads as many characters from
// `b` as `a` has. The casts keep bytes above 127 from reaching tolower as negative values, which
// is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// "application/json", with or without parameters such as a charset.
bool is_json(std::string_view content_type) {
  // With no semicolon this is npos, and substr then keeps the whole text.
  const auto semicolon = content_type.find(';');
  return iequals(trim(content_type.substr(0, semicolon)), "application/json");
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

Verdict refuse(unsigned status, std::string reason) {
  return {std::nullopt, {status, std::move(reason)}};
}

// The prefix must end at a segment boundary: "/api/bridge" and "/api/bridge/x" match,
// "/api/bridges" does not.
bool under_bridge(std::string_view path) {
  return path.starts_with(kBridgePath) &&
         (path.size() == kBridgePath.size() || path[kBridgePath.size()] == '/');
}

}  // namespace

Verdict check_request(const RequestHead& head, std::string_view self, bool bridge) {
  // An exact match, so an absent Host, which is empty, fails as well.
  if (head.host != self) return refuse(403, "the Host must be " + std::string(self));
  const std::string_view path = path_of(head.target);
  if (path == "/command") {
    // The method is tested before the Origin, so a GET of /command without an Origin answers 405,
    // not 403.
    if (head.method != "POST") return refuse(405, "/command takes POST only");
    // A command without an Origin is refused, unlike the reads below, where browsers commonly
    // leave the header out.
    if (!head.origin || *head.origin != "http://" + std::string(self))
      return refuse(403, "the Origin must be http://" + std::string(self));
    if (!is_json(head.content_type))
      return refuse(415, "the content type must be application/json");
    return {Route::Command, {}};
  }
  const bool to_bridge = bridge && under_bridge(path);
  if (head.method != "GET" && head.method != "HEAD")
    return refuse(405, to_bridge ? "the bridge takes GET only" : "assets take GET only");
  // A page of another origin has no business loading ours either.
  if (head.origin && *head.origin != "http://" + std::string(self))
    return refuse(403, "the Origin must be http://" + std::string(self));
  return {to_bridge ? Route::Bridge : Route::Asset, {}};
}

std::optional<std::filesystem::path> asset_path(const std::filesystem::path& root,
                                                std::string_view target) {
  std::string_view path = path_of(target);
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") return root / "index.html";
  path.remove_prefix(1);
  std::filesystem::path out = root;
  // Takes one segment per turn: "/assets/index.js" adds "assets", then "index.js", and stops at
  // the missing slash.
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Built files have plain names; anything else is not ours to serve.
    if (segment.empty() || segment == "." || segment == ".." || segment.front() == '.')
      return std::nullopt;
    // A percent sign is outside this set, so an encoded "%2e%2e" is refused rather than decoded.
    for (const char c : segment) {
      const auto u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '@' || c == '~'))
        return std::nullopt;
    }
    out /= std::string(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // A trailing slash names a directory, not a file.
    if (path.empty()) return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last suffix counts, and case matters: "a.min.js" is a script, while "A.JS" falls
  // through to the octet-stream default.
  const std::string ext = file.extension().string();
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace orvalin::tools::app_server
