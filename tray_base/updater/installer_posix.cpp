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

std::vector<std::string> root_install_command(const LinuxInstallInputs& inputs) {
  std::vector<std::string> argv;
  // Absolute paths: the user's PATH must not decide what runs with root's rights.
  if (!inputs.running_as_root || inputs.root.elevate_as_root) argv.push_back(inputs.root.pkexec);
  argv.insert(argv.end(), {inputs.root.helper, "--version", inputs.version, "--signature", inputs.signature});
  return argv;
}

std::string root_install_error(const ProcessOutcome& outcome, const LinuxInstallInputs& inputs) {
  constexpr std::string_view kHelperPrefix = "install-update: ";
  const bool through_pkexec = !inputs.running_as_root || inputs.root.elevate_as_root;
  // pkexec's own status when the password dialog was dismissed or the user is not allowed.
  if (through_pkexec && outcome.exit_status == 126)
    return "install: the administrator's authorisation was not given";
  std::string line = last_line(outcome.output);
  if (line.starts_with(kHelperPrefix)) return line.substr(kHelperPrefix.size());
  if (!line.empty()) return "install: " + line;
  return "install-update: exited with status " + std::to_string(outcome.exit_status);
}

Status install_linux_package(std::string_view package, const LinuxInstallInputs& inputs,
                             ProcessRunner& runner, std::stop_token stop) {
  auto kind = sniff_package(package);
  if (kind != PackageKind::deb && kind != PackageKind::zip) return fail(std::string(kInvalidPackageFormat));
  const auto outcome = LUMARO_TRY(runner.run(root_install_command(inputs), package, std::move(stop)));
  if (outcome.exit_status != 0) return fail(root_install_error(outcome, inputs));
  return ok();
}

PlatformInstall native_platform_install(const LaunchInfo&, const RootInstall& root) {
  return PlatformInstall{root, running_as_root(), std::make_shared<SpawnProcessRunner>()};
}

Status install_verified_package(std::string_view package, const InstallRequest& request,
                                const PlatformInstall& install, std::stop_token stop) {
  LinuxInstallInputs inputs;
  inputs.version = request.version;
  // The helper checks the signature again, itself: what reaches it is not trusted for having been
  // checked here.
  inputs.signature = request.signature;
  inputs.root = install.root;
  inputs.running_as_root = install.running_as_root;
  SpawnProcessRunner spawn;
  ProcessRunner& runner = install.runner ? *install.runner : spawn;
  return install_linux_package(package, inputs, runner, std::move(stop));
}

}  // namespace lumaro
