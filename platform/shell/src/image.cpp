// Images: decoding icons and handing their pixels to GTK.

#include <cstring>

#include "core.hpp"

namespace orvalin::platform::shell {

using detail::error_text;
using detail::GPtr;

Result<Icon, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  // Closing is part of decoding: a truncated image may be noticed only there. The text is copied
  // out of the error before the error is freed.
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    std::string text = error_text(error);
    g_clear_error(&error);
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return Err(text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (decoded == nullptr) return Err(std::string("image did not decode"));
  // The loader owns `decoded`, so this takes a reference of its own or makes a new pixbuf with
  // alpha added; either way the GPtr has one reference to drop.
  GPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded)
                           ? GDK_PIXBUF(g_object_ref(decoded))
                           : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  Icon icon;
  icon.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  icon.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  // Widened before multiplying: 40000 by 40000 pixels need 6.4 billion bytes, more than 32 bits
  // can hold.
  icon.rgba.resize(std::size_t{icon.width} * icon.height * 4);
  // Copied row by row because a pixbuf's rows may be padded, while Icon keeps them tightly packed.
  for (std::uint32_t y = 0; y < icon.height; ++y)
    std::memcpy(icon.rgba.data() + std::size_t{y} * icon.width * 4,
                pixels + std::size_t(y) * stride, std::size_t{icon.width} * 4);
  return icon;
}

GdkPixbuf* detail::pixbuf_of(const Icon& icon) {
  // The pixbuf does not copy the pixels it is given, so it gets a vector of its own, deleted by
  // the callback when the pixbuf goes. The icon may be gone by then.
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

bool detail::icon_valid(const Icon& icon) {
  // A 16 by 16 icon needs exactly 1024 bytes. The zero checks matter because an empty buffer would
  // otherwise match an empty size.
  return icon.width > 0 && icon.height > 0 &&
         icon.rgba.size() == std::size_t{icon.width} * icon.height * 4;
}

}  // namespace orvalin::platform::shell
