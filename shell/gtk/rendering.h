#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumaro::shell::gtk {

// How the page is drawn. With a GPU the engine's default stays: scrolling and animations are
// composited there. Without one (virtual machines without 3D, remote desktops, Xvfb, a container
// that lists the GPU's node but may not open it) GL would run on the CPU, or not at all, and the
// engine's accelerated compositing then holds about 90 MB more in the web process for drawing that
// the CPU does either way, or can leave the window blank; the page is painted on the CPU instead.
struct RenderingChoice {
  bool gpu = false;
  // Why the machine's render nodes were passed over, one "/dev/dri/renderD128: cause" per node
  // joined by "; ". Empty where a GPU is used and where there is no render node at all, the usual
  // case without a GPU and nothing worth saying.
  std::string passed_over;
};

// The kernel driver behind the render node at `node`, asked the way the GL drivers ask it: the node
// is opened for reading and writing, as they open it, and asked for its DRM version. The error says
// why it could not be asked ("open: Permission denied", "not a DRM device: ...").
Result<std::string> render_node_driver(const std::filesystem::path& node);

using RenderNodeProbe = std::function<Result<std::string>(const std::filesystem::path& node)>;

// The choice for this machine. `libgl_always_software` is the value of LIBGL_ALWAYS_SOFTWARE (empty
// when unset). The render nodes ("renderD*") in `dri_dir` (/dev/dri) are probed in the order of
// their names, and only until one draws: it opens, answers as a DRM device and its driver has a GPU
// behind it. Opening a node wakes its GPU, so a second GPU asleep stays asleep when the first draws.
RenderingChoice choose_rendering(const std::filesystem::path& dri_dir, std::string_view libgl_always_software,
                                 const RenderNodeProbe& driver_of = render_node_driver);

// The Wayland socket the web processes must be given a way to: libwayland takes a WAYLAND_DISPLAY
// that starts with '/' as the socket's own path, and the engine's sandbox only makes the one named
// by a relative WAYLAND_DISPLAY in the runtime folder reachable. Nothing for a relative or empty
// value (the engine's own binding reaches those) or an absolute one that is only "/".
std::optional<std::filesystem::path> wayland_socket_outside_runtime_dir(std::string_view wayland_display);

}  // namespace lumaro::shell::gtk
