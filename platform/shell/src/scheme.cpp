// The app's own URI scheme: serving the asset table with its content-security policy.

#include "core.hpp"

namespace orvalin::platform::shell {

using detail::AppCore;
using detail::GPtr;

std::string detail::origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri.substr(0, uri.find(':')));
  auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

bool detail::is_own_uri(std::string_view uri) {
  return origin_of(uri) == detail::kOwnOrigin;
}

namespace {

// Adds `sources` to one directive of `policy`, or adds the directive after 'self'.
std::string with_sources(std::string policy, std::string_view directive,
                         const std::string& sources) {
  if (sources.empty()) return policy;
  auto at = policy.find(directive);
  if (at == std::string::npos) return policy + "; " + std::string(directive) + " 'self'" + sources;
  auto end = policy.find(';', at);
  policy.insert(end == std::string::npos ? policy.size() : end, sources);
  return policy;
}

bool update_live(const AppCore& core) {
  return core.updater &&
         update_channel_live(core.ctx.config.update_endpoints, core.ctx.config.update_public_key);
}

// The https origins of the updater's endpoints: the page probes the manifest itself, and
// may reach exactly those beyond its own origin. A dormant channel adds none.
std::string update_sources(const AppCore& core) {
  std::string sources;
  if (!update_live(core)) return sources;
  for (const std::string& endpoint : core.ctx.config.update_endpoints)
    if (auto origin = update_origin(endpoint)) sources += " " + *origin;
  return sources;
}

std::string page_policy(const AppCore& core) {
  std::string policy = core.ctx.config.content_security_policy;
  if (policy.empty()) return policy;
  std::string digests;
  if (core.ctx.assets != nullptr)
    for (std::string_view d : core.ctx.assets->script_digests())
      digests += " " + std::string(d);
  return with_sources(with_sources(std::move(policy), "script-src", digests), "connect-src",
                      update_sources(core));
}

// The manifest address the updater reads, for the page's own probe: the first endpoint
// with a usable origin (whose characters need no escaping), or nothing. The page takes a
// missing address for a dormant channel and asks nothing.
std::string manifest_meta(const AppCore& core) {
  if (!update_live(core)) return "";
  for (const std::string& endpoint : core.ctx.config.update_endpoints) {
    if (!update_origin(endpoint)) continue;
    if (endpoint.find_first_of("\"<>&'") != std::string::npos) continue;
    return "<meta name=\"orvalin-update-manifest\" content=\"" + endpoint + "\">";
  }
  return "";
}

// Puts the policy into the page itself as well, so a page saved or shown without its
// headers keeps it.
std::string with_head_meta(std::string html, const std::string& meta) {
  auto head = html.find("<head>");
  if (head != std::string::npos)
    html.insert(head + 6, meta);
  else
    html.insert(0, meta);
  return html;
}

}  // namespace

void detail::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  if (core.ctx.assets != nullptr) asset = core.ctx.assets->serve(path != nullptr ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string policy = page_policy(core);
  if (asset->mime_type == "text/html") {
    std::string html(asset->bytes.begin(), asset->bytes.end());
    std::string meta = manifest_meta(core);
    if (!policy.empty())
      meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">" + meta;
    if (!meta.empty()) html = with_head_meta(std::move(html), meta);
    asset->bytes.assign(html.begin(), html.end());
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr));
  g_object_set_data_full(G_OBJECT(stream.get()), "bytes", bytes,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
  std::string type = asset->mime_type;
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", detail::kOwnOrigin);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace orvalin::platform::shell
