// Whether the GTK backend finds a GPU to draw with, which decides how the engine composites.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/rendering.h"
#include "tests/support/temp_dir.h"

namespace lumaro::shell::gtk {
namespace {

TEST(GpuRendering, RenderNodesAreProbedInOrderUntilOneHasAGpuUnlessSoftwareGlIsAskedFor) {
  // What each node's probe answers; a node missing here must never be probed.
  using Answers = std::map<std::string, Result<std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    Answers answers;
    std::string libgl_always_software;
    bool gpu;
    std::string passed_over;  // with the folder's path as "D/"
    std::vector<std::string> probed;
  };
  const Case cases[] = {
      {"a GPU's node", {"card0", "renderD128"}, {{"renderD128", "i915"}}, "", true, "", {"renderD128"}},
      {"no render node at all: nothing to report", {"card0"}, {}, "", false, "", {}},
      {"no devices at all", {}, {}, "", false, "", {}},
      {"a node that cannot be opened (a container's device rules)",
       {"renderD128"},
       {{"renderD128", fail("open", "Operation not permitted")}},
       "",
       false,
       "D/renderD128: open: Operation not permitted",
       {"renderD128"}},
      {"a node that is no DRM device",
       {"renderD128"},
       {{"renderD128", fail("not a DRM device", "Inappropriate ioctl for device")}},
       "",
       false,
       "D/renderD128: not a DRM device: Inappropriate ioctl for device",
       {"renderD128"}},
      {"a driver without a GPU",
       {"renderD128"},
       {{"renderD128", "vgem"}},
       "",
       false,
       "D/renderD128: driver vgem has no GPU",
       {"renderD128"}},
      {"every node passed over is named, in order",
       {"renderD129", "renderD128"},
       {{"renderD128", "vgem"}, {"renderD129", fail("open", "No such device")}},
       "",
       false,
       "D/renderD128: driver vgem has no GPU; D/renderD129: open: No such device",
       {"renderD128", "renderD129"}},
      {"the first node that draws ends the probing, so a second GPU is not woken",
       {"renderD130", "renderD129", "renderD128"},
       {{"renderD128", fail("open", "No such device")}, {"renderD129", "amdgpu"}},
       "",
       true,
       "",
       {"renderD128", "renderD129"}},
      {"software GL asked for: nothing is opened", {"renderD128"}, {}, "1", false, "", {}},
      {"software GL asked for by any other value", {"renderD128"}, {}, "yes", false, "", {}},
      {"software GL switched off with 0",
       {"renderD128"},
       {{"renderD128", "i915"}},
       "0",
       true,
       "",
       {"renderD128"}},
      {"software GL switched off with false",
       {"renderD128"},
       {{"renderD128", "i915"}},
       "false",
       true,
       "",
       {"renderD128"}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    for (const auto& device : c.devices) std::ofstream(dir.path() / device).put('\0');
    std::vector<std::string> probed;
    const RenderingChoice choice =
        choose_rendering(dir.path(), c.libgl_always_software, [&](const std::filesystem::path& node) {
          const std::string name = node.filename().string();
          probed.push_back(name);
          const auto answer = c.answers.find(name);
          return answer != c.answers.end() ? answer->second : fail("probe", "not expected");
        });
    std::string passed_over = choice.passed_over;
    for (size_t at; (at = passed_over.find(dir.path().string() + "/")) != std::string::npos;)
      passed_over.replace(at, dir.path().string().size() + 1, "D/");
    EXPECT_EQ(choice.gpu, c.gpu) << c.what;
    EXPECT_EQ(passed_over, c.passed_over) << c.what;
    EXPECT_EQ(probed, c.probed) << c.what;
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
