/*
 * Turns a request path into a table key, finds the entry by binary search, unpacks its brotli data
 * and picks a media type from the unpacked bytes and the key. AssetProvider::serve drives this: it
 * decodes the path once, then calls get for one candidate key after another until one yields
 * bytes. Failures come back as an empty optional without a reason, and nothing unpacked is kept
 * between calls.
 */
#include "orvalin/platform/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace orvalin::platform::shell {
namespace {

constexpr std::size_t kBufferSize = 4096;

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> in) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  std::array<std::uint8_t, kBufferSize> buffer{};
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is handed over up front, so a call for more with none left means a cut-off
  // stream: the loop ends and the check below refuses it, as it does empty input. A full buffer
  // only leads to another round.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
         (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in > 0)) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buffer.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream's end make the body as broken as a truncated one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal bad subpart).
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    std::size_t len = 0;
    // Bounds for the second byte; later ones take 0x80 to 0xBF. E0 and F0 raise the low end
    // against overlong forms, ED lowers the high end against surrogates, and F4 lowers it to stop
    // at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the bytes that fit, lead included. E2 82 41 stops at 2: one U+FFFD replaces E2 82,
    // and 41 is read afresh. A bad lead byte leaves len at 0 and is replaced alone.
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < s.size(); ++k) {
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
      }
    }
    if (len != 0 && k == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

}  // namespace

std::string percent_decode_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path; an escape that is cut short or not hex, such as "%4"
    // at the end or "%zz", stays as written.
    if (path[i] == '%' && i + 2 < path.size()) {
      int h = hex_value(path[i + 1]), l = hex_value(path[i + 2]);
      if (h >= 0 && l >= 0) {
        raw += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    raw += path[i];
  }
  // Checked only after all escapes are decoded, since one character may span several: "%C3%A9" is
  // valid only as a pair.
  return sanitize_utf8(raw);
}

// Signatures are tried before the extension, so a PNG stored under a .jpg name is still image/png.
// Extensions match in lower case only.
std::string content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") &&
      std::string_view(reinterpret_cast<const char*>(bytes.data()) + 8, 4) == "WEBP")
    return "image/webp";
  if (starts_with(bytes, "wOF2")) return "font/woff2";
  if (starts_with(bytes, "wOFF")) return "font/woff";
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"},     {".json", "application/json"},
      {".png", "image/png"},         {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [ext, type] : kByExtension)
    if (ends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

// The search relies on entries sorted by path in plain string order; an unsorted table would make
// present assets look missing.
std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view path) const {
  auto it = std::lower_bound(table_.entries.begin(), table_.entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table_.entries.end() || it->path != path) return std::nullopt;
  return decompress(it->brotli);
}

std::optional<ServedAsset> AssetProvider::serve(std::string_view request_path) const {
  std::string_view trimmed = request_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string decoded = percent_decode_path(trimmed);
  std::string key;
  if (decoded.empty()) {
    key = "/index.html";
  } else {
    key = decoded.front() == '/' ? decoded : "/" + decoded;
  }
  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". An unknown path
  // thus gets the start page, and nothing is returned only when that cannot be had either. The
  // type follows the candidate found, so "/about" served from "/about.html" is text/html.
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = get(candidate)) {
      std::string type = content_type(candidate, *bytes);
      return ServedAsset{candidate, std::move(type), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

}  // namespace orvalin::platform::shell
