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

RenderNodeProbe node(const char* path, Result<std::string> driver) { return {path, std::move(driver)}; }

TEST(GpuRendering, ARenderNodeThatOpensAndHasAGpuDriverMeansAGpuUnlessSoftwareGlIsAskedFor) {
  struct Case {
    const char* what;
    std::vector<RenderNodeProbe> nodes;
    std::string libgl_always_software;
    RenderingChoice choice;
  };
  const Case cases[] = {
      {"a GPU's node", {node("/dev/dri/renderD128", "i915")}, "", {true, ""}},
      {"no render node at all: nothing to report", {}, "", {false, ""}},
      {"a node that cannot be opened (a container's device rules)",
       {node("/dev/dri/renderD128", fail("open", "Operation not permitted"))},
       "",
       {false, "/dev/dri/renderD128: open: Operation not permitted"}},
      {"a node that is no DRM device",
       {node("/dev/dri/renderD128", fail("not a DRM device", "Inappropriate ioctl for device"))},
       "",
       {false, "/dev/dri/renderD128: not a DRM device: Inappropriate ioctl for device"}},
      {"a driver without a GPU",
       {node("/dev/dri/renderD128", "vgem")},
       "",
       {false, "/dev/dri/renderD128: driver vgem has no GPU"}},
      {"every node passed over is named",
       {node("/dev/dri/renderD128", "vgem"), node("/dev/dri/renderD129", fail("open", "No such device"))},
       "",
       {false, "/dev/dri/renderD128: driver vgem has no GPU; /dev/dri/renderD129: open: No such device"}},
      {"one node that draws is enough",
       {node("/dev/dri/renderD128", fail("open", "No such device")), node("/dev/dri/renderD129", "amdgpu")},
       "",
       {true, ""}},
      {"software GL asked for", {node("/dev/dri/renderD128", "i915")}, "1", {false, ""}},
      {"software GL asked for by any other value", {node("/dev/dri/renderD128", "i915")}, "yes", {false, ""}},
      {"software GL switched off with 0", {node("/dev/dri/renderD128", "i915")}, "0", {true, ""}},
      {"software GL switched off with false", {node("/dev/dri/renderD128", "i915")}, "false", {true, ""}},
  };
  for (const Case& c : cases) {
    const RenderingChoice choice = decide_rendering(c.nodes, c.libgl_always_software);
    EXPECT_EQ(choice.gpu, c.choice.gpu) << c.what;
    EXPECT_EQ(choice.passed_over, c.choice.passed_over) << c.what;
  }
}

// Only the render nodes are probed, each for real: here none is a DRM device (that takes the
// kernel's driver; the end-to-end tests put device nodes in place), so each says why.
TEST(GpuRendering, EveryRenderNodeIsOpenedAndAskedForItsDriver) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "card0").put('\0');
  std::ofstream(dir.path() / "renderD129").put('\0');
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "renderD128");
  const RenderingChoice choice = choose_rendering(dir.path(), "");
  EXPECT_FALSE(choice.gpu);
  EXPECT_EQ(choice.passed_over, (dir.path() / "renderD128").string() + ": open: No such file or directory; " +
                                    (dir.path() / "renderD129").string() +
                                    ": not a DRM device: Inappropriate ioctl for device");
}

TEST(GpuRendering, AMissingDeviceFolderMeansNoGpuAndNothingToReport) {
  testing::TempDir dir;
  const RenderingChoice choice = choose_rendering(dir.path() / "dri", "");
  EXPECT_FALSE(choice.gpu);
  EXPECT_EQ(choice.passed_over, "");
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
