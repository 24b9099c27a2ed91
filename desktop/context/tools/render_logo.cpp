// Build step: draws the Orvalin logo with cairo and writes every size the program and its
// packaging use:
//   OUTDIR/favicon.png (256), OUTDIR/icon-128.png (window and tray), OUTDIR/icons/32x32.png,
//   OUTDIR/icons/128x128.png, OUTDIR/icons/128x128@2x.png, OUTDIR/icon-32.rgba (raw RGBA,
//   the default window icon).

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A rounded square in deep indigo to teal, a white ring (the "O") and a small orbiting
// dot: a message on its way, sealed.
cairo_surface_t* draw(int size, bool opaque = false) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  double k = size / 256.0;
  cairo_scale(cr, k, k);
  if (opaque)
    cairo_rectangle(cr, 0, 0, 256, 256);
  else
    rounded_rect(cr, 8, 8, 240, 240, 56);
  cairo_pattern_t* bg = cairo_pattern_create_linear(8, 8, 248, 248);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.20, 0.18, 0.55);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.05, 0.62, 0.60);
  cairo_set_source(cr, bg);
  cairo_fill(cr);
  cairo_pattern_destroy(bg);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.96);
  cairo_set_line_width(cr, 26);
  cairo_arc(cr, 128, 128, 62, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
  cairo_set_line_width(cr, 6);
  cairo_arc(cr, 128, 128, 98, -2.2, 0.5);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 1.0, 0.78, 0.35);
  cairo_arc(cr, 128 + 98 * std::cos(0.5), 128 + 98 * std::sin(0.5), 15, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

bool png(int size, const std::filesystem::path& path) {
  cairo_surface_t* s = draw(size);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// The default window icon is fully opaque, so it fills its square.
// Cairo keeps premultiplied native-endian ARGB; the shell wants straight RGBA.
bool raw_rgba(int size, const std::filesystem::path& path) {
  cairo_surface_t* s = draw(size, true);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  std::string out;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      unsigned a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
      }
      out += static_cast<char>(r);
      out += static_cast<char>(g);
      out += static_cast<char>(b);
      out += static_cast<char>(a);
    }
  }
  cairo_surface_destroy(s);
  std::ofstream(path, std::ios::binary) << out;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out / "icons");
  std::filesystem::create_directories(out / "web");
  bool ok = png(256, out / "web" / "favicon.png") && png(128, out / "icon-128.png") &&
            png(32, out / "icons" / "32x32.png") && png(128, out / "icons" / "128x128.png") &&
            png(256, out / "icons" / "128x128@2x.png") && raw_rgba(32, out / "icon-32.rgba");
  return ok ? 0 : 1;
}
