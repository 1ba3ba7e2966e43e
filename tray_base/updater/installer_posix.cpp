#include "tray_base/updater/installer.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"

namespace lumaro {

Result<std::filesystem::path> create_updater_folder(const std::filesystem::path& temp_dir,
                                                    std::string_view product_name, std::string_view version) {
  // A name already taken (by chance, or planted by someone else) is never reused.
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    auto path = temp_dir / updater_folder_name(product_name, version, random_folder_suffix());
    if (::mkdir(path.c_str(), kPrivateDirMode) == 0) return path;
    error = errno;
  }
  return fail("create temporary folder", errno_text(error));
}

// Linux hands its packages to the root helper; there is no installer to start.
std::shared_ptr<InstallerLauncher> make_shell_installer_launcher() { return nullptr; }

}  // namespace lumaro
