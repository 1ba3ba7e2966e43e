// The install step: recognising a verified package, the temporary folder it is written to, and
// handing it to the system's installer (dpkg on Linux; the Windows argument lists are built here
// too, as plain functions).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/updater_settings.h"

namespace lumaro {

enum class PackageKind { zip, nsis, msi, deb };

// Recognises a package by its first bytes: a ZIP signature ("PK" and 03 04, 05 06 or 07 08),
// "MZ" (an NSIS-type installer program), the MSI compound-file signature, or a Debian package
// ("!<arch>\ndebian-binary"). Nothing for anything else.
std::optional<PackageKind> sniff_package(std::string_view bytes);

// Six random letters or digits for the temporary folder's name.
std::string random_folder_suffix();

// "{product}-{version}-updater-{suffix}".
std::string updater_folder_name(std::string_view product_name, std::string_view version,
                                std::string_view suffix);

// Creates a new owner-only folder with that name in `temp_dir` (a fresh suffix on each try).
// The error is the operating system's text.
Result<std::filesystem::path> create_updater_folder(const std::filesystem::path& temp_dir,
                                                    std::string_view product_name, std::string_view version);

struct ArchiveFile {
  std::string name;  // the entry's path inside the archive
  std::string bytes;
};

// The first regular file in a ZIP archive whose extension is one of `extensions` (compared
// without regard to case). Entries with absolute paths or ".." segments are never chosen. Fails
// with "binary for the current target not found in the archive" when there is none.
Result<ArchiveFile> find_in_zip(std::string_view zip, const std::vector<std::string>& extensions);

// Windows installers. `current_args` are this program's arguments without its path;
// `installer_args` the "installerArgs" setting.
std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& current_args,
                                        const std::vector<std::string>& installer_args);
std::vector<std::string> msi_arguments(InstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& current_args,
                                       const std::vector<std::string>& installer_args);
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

struct LinuxInstallInputs {
  std::string product_name;
  std::string version;  // the new version
  std::filesystem::path temp_dir;
  bool running_as_root = false;
};

// The command that installs a .deb: dpkg, through pkexec unless already root.
std::vector<std::string> dpkg_install_command(const std::filesystem::path& package, bool running_as_root);

// Installs a verified package on Linux: a Debian package, or the first .deb in a ZIP archive.
// Nothing is written before the package is recognised; the file goes into a fresh temporary
// folder, is installed with dpkg through `runner`, and the folder is removed afterwards.
Status install_linux_package(std::string_view package, const LinuxInstallInputs& inputs,
                             ProcessRunner& runner);

}  // namespace lumaro
