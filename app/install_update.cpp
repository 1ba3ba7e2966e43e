// install-update: what an installed copy starts through pkexec to install a newer release as root.
//
//   install-update --version VERSION --signature SIGNATURE < PACKAGE
//
// The package comes on standard input and is verified against the key this build carries, never
// against anything its caller names (tray_base/updater/root_install.h). The last line on standard
// error of a failed run is "install-update: {error}", which the updater shows; apt-get's own
// output goes to standard error before it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/config.h"
#include "tray_base/updater/root_install.h"
#include "tray_base/updater/updater_settings.h"

namespace {

// The one Debian package this program installs, the one that carries it.
constexpr const char* kPackageName = "lumaro-calendar";
// Large enough for a package, and like every folder of its kind on Debian sticky, so nobody but
// root can rename or remove the folder root makes there.
constexpr const char* kTempDir = "/var/tmp";

int report(lumaro::InstallUpdateExit status, const std::string& error) {
  if (status == lumaro::InstallUpdateExit::usage) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(lumaro::kInstallUpdateUsage.size()),
                 lumaro::kInstallUpdateUsage.data());
  }
  if (!error.empty()) std::fprintf(stderr, "install-update: %s\n", error.c_str());
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the caller's counts: not its environment, its working folder, its file mode mask
  // or any descriptor it left open beyond the standard three.
  ::clearenv();
  ::umask(077);
  ::close_range(3, ~0U, 0);
  if (::chdir("/") != 0) return report(lumaro::InstallUpdateExit::install_failed, "chdir /: cannot enter /");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto settings = lumaro::parse_updater_settings(lumaro::app_config().updater_section_json);
  if (!settings) return report(lumaro::InstallUpdateExit::install_failed, settings.error());

  lumaro::RootInstallSetup setup;
  setup.pubkey = settings->pubkey;
  setup.package_name = kPackageName;
  setup.temp_dir = kTempDir;
  setup.effective_uid = ::geteuid();
  setup.read_package = [](std::uint64_t max_bytes) { return lumaro::read_bounded(STDIN_FILENO, max_bytes); };
  lumaro::SpawnRootCommandRunner runner;
  auto outcome = lumaro::run_install_update(args, setup, runner);
  return report(outcome.status, outcome.error);
}
