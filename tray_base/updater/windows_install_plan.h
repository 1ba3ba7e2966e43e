// The Windows install step's plain text: the NSIS and MSI command lines, which file goes into the
// updater folder and which program starts. Only the Windows program uses it (installer_win.cpp),
// but nothing here calls Windows, so the Linux tests compile it too (never the Linux program).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/updater_settings.h"

namespace lumaro {

// Windows installers. `current_args` are this program's arguments without its path;
// `installer_args` the "installerArgs" setting. Each element is a word of the command line as
// written there: a current argument is quoted so that the new program reads it back as it was.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& current_args,
                                        const std::vector<std::string>& installer_args);
std::vector<std::string> msi_arguments(InstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& current_args,
                                       const std::vector<std::string>& installer_args);
// One current argument as it follows /ARGS: quoted as a C runtime reads it back
// (quote_windows_argument), and in quotes too when it begins with "/", so that the NSIS installer's
// start-up never takes it for one of its own options.
std::string quote_nsis_program_argument(std::string_view arg);
// One current argument as it appears inside LAUNCHAPPARGS="...".
std::string escape_launch_app_arg(std::string_view arg);
// SYSTEMROOT\System32\msiexec.exe, or "msiexec.exe" when SYSTEMROOT is not set.
std::string msiexec_path(const std::optional<std::string>& systemroot);
// The arguments joined with single spaces, as the installer's command line.
std::string join_arguments(const std::vector<std::string>& args);

// What the Windows install step starts once the package is in its folder.
struct WindowsInstallPlan {
  std::string file_name;  // written into the temporary folder
  std::string file_bytes;
  PackageKind kind = PackageKind::nsis;  // nsis or msi
  std::string program;                   // the installer itself, or msiexec
  std::vector<std::string> arguments;
};

struct WindowsInstallInputs {
  std::string product_name;
  std::string version;  // the new version
  InstallMode mode = InstallMode::passive;
  std::vector<std::string> current_args;
  std::vector<std::string> installer_args;
  std::optional<std::string> systemroot;
};

// Everything of the Windows install step but its effects: which file goes into `folder`, and
// which program starts with which arguments. Fails with "invalid updater binary format" or the
// archive text.
Result<WindowsInstallPlan> plan_windows_install(std::string_view package, const std::filesystem::path& folder,
                                                const WindowsInstallInputs& inputs);

}  // namespace lumaro
