#include "tray_base/updater/installer.h"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/wide.h"
#include "tray_base/updater/windows_install_plan.h"

namespace lumaro {

namespace {

// COM for the calling thread while the shell starts a program: some of what ShellExecuteExW may
// load (elevation, file associations) needs it.
class ComScope {
 public:
  ComScope() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (ok_) ::CoUninitialize();
  }

 private:
  bool ok_;
};

class ShellInstallerLauncher final : public InstallerLauncher {
 public:
  Result<std::filesystem::path> temp_dir() override {
    std::wstring path(MAX_PATH + 1, L'\0');
    DWORD n = ::GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    if (n > path.size()) {
      path.resize(n);
      n = ::GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    }
    if (n == 0 || n > path.size()) return fail("temporary folder", windows_error_text(::GetLastError()));
    path.resize(n);
    return std::filesystem::path(path);
  }

  Status open(const std::string& program, const std::string& parameters) override {
    ComScope com;
    const std::wstring file = widen(program);
    const std::wstring arguments = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Returns only once the program has been started, since the process ends soon after.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return fail("start installer", windows_error_text(::GetLastError()));
    return ok();
  }
};

}  // namespace

Result<std::filesystem::path> create_updater_folder(const std::filesystem::path& temp_dir,
                                                    std::string_view product_name, std::string_view version) {
  // A name already taken (by chance, or planted by someone else) is never reused.
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    auto path = temp_dir / utf8_path(updater_folder_name(product_name, version, random_folder_suffix()));
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    error = ::GetLastError();
  }
  return fail("create temporary folder", windows_error_text(error));
}

std::shared_ptr<InstallerLauncher> make_shell_installer_launcher() {
  return std::make_shared<ShellInstallerLauncher>();
}

namespace {

// The Windows install step with its inputs gathered.
Status install_windows_package(std::string_view package, const WindowsInstallInputs& inputs,
                               InstallerLauncher& launcher) {
  // Nothing is written for a package that could never be started.
  auto kind = sniff_package(package);
  if (!kind || *kind == PackageKind::deb) return fail(std::string(kInvalidPackageFormat));
  auto temp = launcher.temp_dir();
  if (!temp) return fail(temp.error());
  auto folder = create_updater_folder(*temp, inputs.product_name, inputs.version);
  if (!folder) return fail(folder.error());
  // An archive without an installer, or an installer that cannot be written, leaves nothing behind.
  auto plan = plan_windows_install(package, *folder, inputs);
  Status written =
      plan ? write_file(*folder / utf8_path(plan->file_name), plan->file_bytes, kPrivateFileMode, Flush::yes)
           : Status(fail(plan.error()));
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return plan ? fail("write installer", written.error()) : fail(plan.error());
  }
  return launcher.open(plan->program, join_arguments(plan->arguments));
}

}  // namespace

PlatformInstall native_platform_install(const LaunchInfo& launch, const RootInstall&) {
  PlatformInstall install;
  install.launcher = make_shell_installer_launcher();
  // The installer starts the new program with the arguments this one was given.
  if (launch.argv.size() > 1) install.current_args.assign(launch.argv.begin() + 1, launch.argv.end());
  install.systemroot = process_env()("SYSTEMROOT");
  return install;
}

Status install_verified_package(std::string_view package, const InstallRequest& request,
                                const PlatformInstall& install, std::stop_token) {
  if (!install.launcher) return fail("install", "no installer launcher");
  WindowsInstallInputs inputs;
  inputs.product_name = request.product_name;
  inputs.version = request.version;
  inputs.mode = request.mode;
  inputs.current_args = install.current_args;
  inputs.installer_args = request.installer_args;
  inputs.systemroot = install.systemroot;
  return install_windows_package(package, inputs, *install.launcher);
}

}  // namespace lumaro
