// The install step: recognising a verified package, the temporary folder it is written to, and
// handing it to the system's installer (dpkg on Linux; the Windows argument lists are built here
// too, as plain functions).
#pragma once

#include <filesystem>
#include <memory>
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

// The error, whole, for a package that is none of the kinds this platform installs: both the
// install step and the privileged helper refuse such a package with it.
inline constexpr std::string_view kInvalidFormat = "invalid updater binary format";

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

// The real one (Windows): GetTempPathW, and ShellExecuteExW with "open" and SW_SHOWNORMAL, which
// also asks for elevation when the installer's manifest wants it.
std::shared_ptr<InstallerLauncher> make_shell_installer_launcher();

// Everything of the Windows install step but its effects: which file goes into `folder`, and
// which program starts with which arguments. Fails with "invalid updater binary format" or the
// archive text.
Result<WindowsInstallPlan> plan_windows_install(std::string_view package, const std::filesystem::path& folder,
                                                const WindowsInstallInputs& inputs);

// The Windows install step: recognises the verified package (nothing is written for one that is
// neither an installer nor an archive), creates the updater folder in the temporary folder, writes
// the installer there (or the one the archive holds) and starts it, or msiexec, with the arguments
// of `plan_windows_install` joined by single spaces. Once it has started, the caller ends this
// process: the installer replaces the program and starts the new one.
Status install_windows_package(std::string_view package, const WindowsInstallInputs& inputs,
                               InstallerLauncher& launcher);

// The root side of an install on Linux: a helper of ours that verifies the package's signature
// itself, against the key built into it, and installs the package with apt-get. It is started
// through pkexec, under a polkit action of its own, unless this process is root already.
struct RootInstall {
  std::string pkexec = "/usr/bin/pkexec";
  std::string helper = "/usr/libexec/lumaro-calendar/install-update";
  // Through pkexec even when this process is root: only the tests' stand-in for pkexec wants it.
  bool elevate_as_root = false;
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

}  // namespace lumaro
