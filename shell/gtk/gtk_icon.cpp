// The built-in window icon, decoded for the windows and the tray.
#include "shell/gtk/gtk_shell.h"

namespace lumaro::shell::gtk {

Result<DecodedIcon> decode_window_icon(std::string_view png) {
  if (png.empty()) return fail("default window icon", "none was built in");
  GErrorPtr error;
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", out(error)));
  if (!loader) return fail("default window icon", error ? error->message : "no PNG loader");
  bool decoded = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                         png.size(), out(error));
  // Closing is needed either way; its own error only matters when the data was accepted.
  if (decoded) {
    decoded = gdk_pixbuf_loader_close(loader.get(), out(error));
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
  GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) return fail("default window icon", error ? error->message : "not a PNG image");
  const int size = gdk_pixbuf_get_width(pixbuf);
  if (size <= 0 || gdk_pixbuf_get_height(pixbuf) != size || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return fail("default window icon", "not a square RGBA image");
  }
  DecodedIcon icon;
  icon.pixbuf = GObjectPtr<GdkPixbuf>::retain(pixbuf);
  icon.size = size;
  // Rows may be padded in the pixbuf; the tray wants them packed.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.rgba.reserve(static_cast<size_t>(size) * size * 4);
  for (int row = 0; row < size; ++row) {
    icon.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<ptrdiff_t>(row) * stride,
                     static_cast<size_t>(size) * 4);
  }
  return icon;
}

}  // namespace lumaro::shell::gtk
