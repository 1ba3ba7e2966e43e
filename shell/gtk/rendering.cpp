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
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace lumaro::shell::gtk
