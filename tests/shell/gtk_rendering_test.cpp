// Whether the GTK backend finds a GPU to draw with, which decides how the engine composites.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/rendering.h"
#include "tests/support/temp_dir.h"

namespace lumaro::shell::gtk {
namespace {

TEST(GpuRendering, ARenderNodeMeansAGpuUnlessSoftwareGlIsAskedFor) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    std::string libgl_always_software;
    bool gpu;
  };
  const Case cases[] = {
      {"a render node", {"card0", "renderD128"}, "", true},
      {"only a display card, no render node", {"card0"}, "", false},
      {"no devices at all", {}, "", false},
      {"software GL asked for", {"renderD128"}, "1", false},
      {"software GL asked for by any other value", {"renderD128"}, "yes", false},
      {"software GL switched off with 0", {"renderD128"}, "0", true},
      {"software GL switched off with false", {"renderD128"}, "false", true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    for (const auto& device : c.devices) std::ofstream(dir.path() / device).put('\0');
    EXPECT_EQ(gpu_rendering_available(dir.path(), c.libgl_always_software), c.gpu) << c.what;
  }
}

TEST(GpuRendering, AMissingDeviceFolderMeansNoGpu) {
  testing::TempDir dir;
  EXPECT_FALSE(gpu_rendering_available(dir.path() / "dri", ""));
}

TEST(WaylandSocket, OnlyASocketGivenByItsPathNeedsAPlaceInTheSandbox) {
  struct Case {
    const char* wayland_display;
    std::optional<std::filesystem::path> socket;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"wayland-0", std::nullopt},
      {"wayland-1", std::nullopt},
      {"sub/wayland-0", std::nullopt},
      {"/run/user/1000/wayland-0", "/run/user/1000/wayland-0"},
      {"/tmp/lumaro-wayland-x/runtime//wayland-1", "/tmp/lumaro-wayland-x/runtime/wayland-1"},
      {"/tmp/a/../b/wayland-0", "/tmp/b/wayland-0"},
      {"/", std::nullopt},
      {"/tmp/", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wayland_socket_outside_runtime_dir(c.wayland_display), c.socket) << c.wayland_display;
  }
}

}  // namespace
}  // namespace lumaro::shell::gtk
