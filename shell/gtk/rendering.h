#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lumaro::shell::gtk {

// Whether this machine draws with a GPU: a DRM render node the program can open, and no request
// for software GL. Without one (virtual machines without 3D, remote desktops, Xvfb), GL runs on the
// CPU, and the engine's accelerated compositing then holds about 90 MB more in the web process for
// drawing that the same CPU does either way. `dri_dir` is /dev/dri; `libgl_always_software` the
// value of LIBGL_ALWAYS_SOFTWARE (empty when unset).
bool gpu_rendering_available(const std::filesystem::path& dri_dir, std::string_view libgl_always_software);

// The Wayland socket the web processes must be given a way to: libwayland takes a WAYLAND_DISPLAY
// that starts with '/' as the socket's own path, and the engine's sandbox only makes the one named
// by a relative WAYLAND_DISPLAY in the runtime folder reachable. Nothing for a relative or empty
// value (the engine's own binding reaches those) or an absolute one that is only "/".
std::optional<std::filesystem::path> wayland_socket_outside_runtime_dir(std::string_view wayland_display);

}  // namespace lumaro::shell::gtk
