// The built-in window icon as the GTK backend decodes it for the window and the tray.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell/gtk/gtk_shell.h"

namespace lumaro::shell::gtk {
namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A PNG made here, for the shapes the application's own icon never has.
std::string png_of(int width, int height, bool alpha) {
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
  gdk_pixbuf_fill(pixbuf.get(), 0x336699ff);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &data, &size, "png", nullptr, nullptr));
  GCharPtr owned(data);
  return std::string(data, size);
}

TEST(WindowIcon, TheBuiltIconDecodesToPackedRgbaRows) {
  const std::string png = read_file(LUMARO_TEST_WINDOW_ICON);
  ASSERT_FALSE(png.empty()) << LUMARO_TEST_WINDOW_ICON;
  auto icon = decode_window_icon(png);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->size, 32);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  ASSERT_TRUE(icon->pixbuf);
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(icon->rgba[(y * 32 + x) * 4 + 3]); };
  // Rounded corners are see-through; the middle of the sheet is opaque.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(WindowIcon, UnusableImagesAreErrors) {
  struct Case {
    const char* name;
    std::string png;
    const char* error;  // exact text, or nullptr for "starts with the operation"
  };
  const Case cases[] = {
      {"nothing", "", "default window icon: none was built in"},
      {"not an image", "GIF89a not really", nullptr},
      {"cut off in its header", png_of(32, 32, true).substr(0, 20), nullptr},
      {"not square", png_of(32, 16, true), "default window icon: not a square RGBA image"},
      {"no alpha channel", png_of(32, 32, false), "default window icon: not a square RGBA image"},
  };
  for (const auto& c : cases) {
    auto icon = decode_window_icon(c.png);
    ASSERT_FALSE(icon) << c.name;
    if (c.error) {
      EXPECT_EQ(icon.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(icon.error().starts_with("default window icon: ")) << c.name << ": " << icon.error();
    }
  }
}

}  // namespace
}  // namespace lumaro::shell::gtk
