#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumaro::shell::gtk {

// How the page is drawn. With a GPU the engine's default stays: scrolling and animations are
// composited there. Without one (virtual machines without 3D, remote desktops, Xvfb, a container
// that lists the GPU's node but may not open it) GL would run on the CPU, or not at all, and the
// engine's accelerated compositing then holds about 90 MB more in the web process for drawing that
// the CPU does either way, or leaves the window blank; the page is painted on the CPU instead.
struct RenderingChoice {
  bool gpu = false;
  // Why the machine's render nodes were passed over, one "/dev/dri/renderD128: cause" per node
  // joined by "; ". Empty where a GPU is used and where there is no render node at all, the usual
  // case without a GPU and nothing worth saying.
  std::string passed_over;
};

// One render node and what opening it showed: the name of the kernel driver behind it, or why it
// could not be asked ("open: Permission denied", "not a DRM device").
struct RenderNodeProbe {
  std::filesystem::path node;
  Result<std::string> driver;
};

// The kernel driver behind the render node at `node`, asked the way the GL drivers ask it: the node
// is opened for reading and writing, as they open it, and asked for its DRM version.
Result<std::string> render_node_driver(const std::filesystem::path& node);

// The choice for these nodes. `libgl_always_software` is the value of LIBGL_ALWAYS_SOFTWARE (empty
// when unset); a node draws unless it could not be opened or asked, or its driver has no GPU
// behind it.
RenderingChoice decide_rendering(std::span<const RenderNodeProbe> nodes,
                                 std::string_view libgl_always_software);

// The choice for this machine: every render node ("renderD*") in `dri_dir` (/dev/dri) probed.
RenderingChoice choose_rendering(const std::filesystem::path& dri_dir,
                                 std::string_view libgl_always_software);

// The Wayland socket the web processes must be given a way to: libwayland takes a WAYLAND_DISPLAY
// that starts with '/' as the socket's own path, and the engine's sandbox only makes the one named
// by a relative WAYLAND_DISPLAY in the runtime folder reachable. Nothing for a relative or empty
// value (the engine's own binding reaches those) or an absolute one that is only "/".
std::optional<std::filesystem::path> wayland_socket_outside_runtime_dir(std::string_view wayland_display);

}  // namespace lumaro::shell::gtk
