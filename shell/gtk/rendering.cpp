/*
 * Answers two start-up questions from values the caller passes in; the GPU check probes the disk,
 * the socket check only handles path text.
 */
#include "shell/gtk/rendering.h"

#include <unistd.h>

#include <system_error>

namespace lumaro::shell::gtk {

bool gpu_rendering_available(const std::filesystem::path& dri_dir, std::string_view libgl_always_software) {
  // Mesa reads any value but "0" and "false" as a request for software rendering.
  if (!libgl_always_software.empty() && libgl_always_software != "0" && libgl_always_software != "false") {
    return false;
  }
  std::error_code error;
  // A missing or unreadable folder sets error, so the loop body never runs and the answer is
  // false.
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

std::optional<std::filesystem::path> wayland_socket_outside_runtime_dir(std::string_view wayland_display) {
  if (!wayland_display.starts_with('/')) return std::nullopt;
  std::filesystem::path socket = std::filesystem::path(wayland_display).lexically_normal();
  // "/run/../tmp/w-0" has become "/tmp/w-0"; a trailing slash survives normalizing and is turned
  // down here.
  if (!socket.has_filename()) return std::nullopt;
  return socket;
}

}  // namespace lumaro::shell::gtk
