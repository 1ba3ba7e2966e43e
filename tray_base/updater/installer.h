// The install step, one function behind this header for both platforms: `install_verified_package`
// hands a package whose signature has verified to this system's installer. installer_posix.cpp
// gives it to the root helper on its standard input (dpkg through apt-get, behind pkexec);
// installer_win.cpp writes the NSIS or MSI installer into a folder of its own and starts it. The
// build compiles one of the two, and what each needs from its system (`PlatformInstall`) exists
// only in its own build. Both share the recognition of a package by its first bytes, the
// temporary folder's name and reading a ZIP archive (installer.cpp). The Windows argument lists
// are plain text, built in windows_install_plan.h, which the Linux tests compile too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/updater_settings.h"

namespace lumaro {

enum class PackageKind { zip, nsis, msi, deb };

// The error, whole, for a package that is none of the kinds this platform installs: both the
// install step and the privileged helper refuse such a package with it.
inline constexpr std::string_view kInvalidPackageFormat = "invalid updater binary format";

// Recognises a package by its first bytes: a ZIP signature ("PK" and 03 04, 05 06 or 07 08),
// "MZ" (an NSIS-type installer program), the MSI compound-file signature, or a Debian package
// ("!<arch>\ndebian-binary"). Nothing for anything else.
std::optional<PackageKind> sniff_package(std::string_view bytes);

// Six random letters or digits for the temporary folder's name.
std::string random_folder_suffix();

// "{product}-{version}-updater-{suffix}".
std::string updater_folder_name(std::string_view product_name, std::string_view version,
                                std::string_view suffix);

// Creates a new owner-only folder with that name in `temp_dir` (a fresh suffix on each try); on
// Windows the temporary folder is the user's own, and the folder inherits its access rules. Errors:
// "create temporary folder: {the operating system's text}".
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

// The last segment of an entry's path (either slash separates them), and its extension,
// lower-cased; a leading dot starts no extension.
std::string_view entry_file_name(std::string_view path);
std::string entry_extension(std::string_view path);

// What an install asks for, the same on both platforms.
struct InstallRequest {
  std::string product_name;
  std::string version;    // the new version
  std::string signature;  // the manifest's signature text for the package
  InstallMode mode = InstallMode::passive;
  std::vector<std::string> installer_args;  // the "installerArgs" setting
};

// The settings of this build that name the root side of an install on Linux: a helper of ours that
// verifies the package's signature itself, against the key built into it, and installs the package
// with apt-get. It is started through pkexec, under a polkit action of its own, unless this process
// is root already. Windows installers install themselves and ignore them.
struct RootInstall {
  std::string pkexec = "/usr/bin/pkexec";
  std::string helper = "/usr/libexec/lumaro-calendar/install-update";
  // Through pkexec even when this process is root: only the tests' stand-in for pkexec wants it.
  bool elevate_as_root = false;
};

#ifdef _WIN32

// What the Windows install step needs from the system, behind an interface so that the tests can
// put a recorder in its place.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  // The user's temporary folder.
  virtual Result<std::filesystem::path> temp_dir() = 0;
  // Starts `program` with the command-line text `parameters`, as the shell's "open" verb does with a
  // normally shown window, and returns once it has started. Errors: "start installer: {cause}".
  virtual Status open(const std::string& program, const std::string& parameters) = 0;
};

// The real one: GetTempPathW, and ShellExecuteExW with "open" and SW_SHOWNORMAL, which also asks
// for elevation when the installer's manifest wants it.
std::shared_ptr<InstallerLauncher> make_shell_installer_launcher();

// Windows: what starts the installer, this program's arguments (without its path) for the new
// program the installer starts afterwards, and SYSTEMROOT, where msiexec is found.
struct PlatformInstall {
  std::shared_ptr<InstallerLauncher> launcher;
  std::vector<std::string> current_args;
  std::optional<std::string> systemroot;
};

#else

// Linux: who installs a verified package with root's rights, whether this process has them, and
// what starts the helper (the spawning runner when empty).
struct PlatformInstall {
  RootInstall root;
  bool running_as_root = false;
  std::shared_ptr<ProcessRunner> runner;
};

struct LinuxInstallInputs {
  std::string version;    // the new version
  std::string signature;  // the manifest's signature text for the package
  RootInstall root;
  bool running_as_root = false;
};

// The helper's command line: "{helper} --version {version} --signature {signature}", behind pkexec
// unless this process is root. The package goes to its standard input.
std::vector<std::string> root_install_command(const LinuxInstallInputs& inputs);

// What a helper run that did not succeed means, as an error text: the helper's own last line
// without its "install-update: " prefix, or what pkexec's status says.
std::string root_install_error(const ProcessOutcome& outcome, const LinuxInstallInputs& inputs);

// Hands a verified package (a Debian package, or a ZIP archive holding one) to the root helper on
// its standard input and waits for it; this process writes nothing to disk. Anything else fails
// with "invalid updater binary format" before anything starts. `stop` ends a helper that still
// waits for the administrator's password.
Status install_linux_package(std::string_view package, const LinuxInstallInputs& inputs,
                             ProcessRunner& runner, std::stop_token stop);

#endif

// This process's install step, for the program started as `launch`. Linux: the root helper of
// `root`, the spawning runner, and whether this process is root. Windows: the shell's launcher,
// SYSTEMROOT, and the arguments `launch` was given after the program, which the installer hands
// the new program.
PlatformInstall native_platform_install(const LaunchInfo& launch, const RootInstall& root);

// Installs a package whose signature has verified. Linux: `install_linux_package` with the root
// helper. Windows: writes the installer (or the one a ZIP archive holds) into a new updater folder
// in the temporary folder and starts it, or msiexec; once it has started the caller ends this
// process, and the installer replaces the program and starts the new one. Fails with "invalid
// updater binary format" for a package that is no installer of this system, before anything is
// written or started. `stop` ends a Linux helper that still waits for the administrator.
Status install_verified_package(std::string_view package, const InstallRequest& request,
                                const PlatformInstall& install, std::stop_token stop);

}  // namespace lumaro
