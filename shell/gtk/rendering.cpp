#include "shell/gtk/rendering.h"

#include <fcntl.h>
#include <xf86drm.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace lumaro::shell::gtk {
namespace {

// Kernel drivers that give a render node without a GPU behind it. vgem only shares buffers
// between processes; GL on its node is software rendering with the compositor's cost on top.
constexpr std::string_view kDriversWithoutGpu[] = {"vgem"};

struct VersionDeleter {
  void operator()(drmVersion* version) const { drmFreeVersion(version); }
};

}  // namespace

Result<std::string> render_node_driver(const std::filesystem::path& node) {
  // Non-blocking, so that whatever stands there under a render node's name cannot hold the start.
  UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail("open", errno_text(errno));
  errno = 0;
  std::unique_ptr<drmVersion, VersionDeleter> version(drmGetVersion(fd.get()));
  if (version == nullptr) return fail("not a DRM device", errno_text(errno != 0 ? errno : ENOTTY));
  return std::string(version->name, static_cast<size_t>(std::max(version->name_len, 0)));
}

RenderingChoice choose_rendering(const std::filesystem::path& dri_dir, std::string_view libgl_always_software,
                                 const RenderNodeProbe& driver_of) {
  // Mesa reads any value but "0" and "false" as a request for software rendering.
  if (!libgl_always_software.empty() && libgl_always_software != "0" && libgl_always_software != "false") {
    return {};
  }
  std::vector<std::filesystem::path> nodes;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path());
  }
  // The directory's order is the file system's; renderD128, the first GPU, comes first this way.
  std::ranges::sort(nodes);
  std::vector<std::string> passed_over;
  for (const auto& node : nodes) {
    const Result<std::string> driver = driver_of(node);
    if (!driver) {
      passed_over.push_back(node.string() + ": " + driver.error());
    } else if (std::ranges::find(kDriversWithoutGpu, *driver) != std::end(kDriversWithoutGpu)) {
      passed_over.push_back(node.string() + ": driver " + *driver + " has no GPU");
    } else {
      return {.gpu = true};
    }
  }
  return {.gpu = false, .passed_over = join(passed_over, "; ")};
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
