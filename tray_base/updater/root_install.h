// The root side of an installed copy's update: a small program that pkexec starts as root with the
// package on standard input. It trusts its caller with nothing but those bytes: it verifies them
// against the key built into the installed program before it writes anything, writes them into a
// folder only root can reach, refuses a package that is not a newer release of this program, and
// installs it with apt-get, which also brings in dependencies a release adds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray_base/updater/update_limits.h"

namespace lumaro {

// The exit statuses of install-update; the updater tells the user what its last line says.
enum class InstallUpdateExit : int {
  success = 0,
  usage = 2,           // unknown, missing or repeated arguments
  not_root = 3,        // not started as root
  refused = 4,         // too large, bad signature, not a package of this program, not newer
  install_failed = 5,  // the folder, the file or the installer failed
};

inline constexpr std::string_view kInstallUpdateUsage =
    "usage: install-update --version VERSION --signature SIGNATURE < PACKAGE";

struct InstallUpdateArguments {
  std::string version;    // the release's semantic version, e.g. "2.0.8"
  std::string signature;  // the manifest's signature text: Base64 of the .minisig file
};

// "--version VERSION --signature SIGNATURE", in either order, each exactly once. Errors read
// "arguments: {cause}".
Result<InstallUpdateArguments> parse_install_update_arguments(const std::vector<std::string>& args);

// A program run as root: its absolute path and arguments, and the whole environment it gets.
struct RootCommand {
  enum class Output { to_stderr, capture };
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  Output output = Output::to_stderr;  // standard output captured, or sent on to our standard error
};

struct RootCommandResult {
  int exit_status = 0;
  std::string output;  // the captured standard output (empty unless captured)
};

class RootCommandRunner {
 public:
  virtual ~RootCommandRunner() = default;
  // Runs the command without a shell, standard input from /dev/null, standard error shared with
  // this process, and waits for it. Fails when it cannot start or is ended by a signal.
  virtual Result<RootCommandResult> run(const RootCommand& command) = 0;
};

// The real runner: posix_spawn and waitpid.
class SpawnRootCommandRunner final : public RootCommandRunner {
 public:
  Result<RootCommandResult> run(const RootCommand& command) override;
};

// The environment of every program the helper starts; nothing of the caller's reaches them.
std::vector<std::string> root_command_environment();

// apt-get installing one package file (a path with a slash is a file to apt). It resolves the
// dependencies a release adds, never removes another package for it, and waits a while for a
// package manager that is running already.
std::vector<std::string> apt_install_command(const std::filesystem::path& package_file);

// Reads `fd` to its end. Errors: "read package: larger than {max_bytes} bytes" as soon as more
// arrive, or "read package: {cause}".
Result<std::string> read_bounded(int fd, std::uint64_t max_bytes);

struct RootInstallSetup {
  std::string pubkey;              // the built-in "pubkey" setting
  std::string package_name;        // the one Debian package this installs: "lumaro-calendar"
  std::filesystem::path temp_dir;  // where the private folder is made
  uid_t effective_uid = 0;         // of this process
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // Reads the package, failing past the limit (read_bounded on standard input).
  std::function<Result<std::string>(std::uint64_t max_bytes)> read_package;
};

struct InstallUpdateOutcome {
  InstallUpdateExit status = InstallUpdateExit::success;
  std::string error;  // empty on success; the helper's last line is "install-update: {error}"
};

// The whole helper after start-up: arguments, root, reading, the signature check, the format,
// writing into a fresh folder in `temp_dir`, the package's name and version against the installed
// one, apt-get. Nothing is written before the signature has verified, and the folder is removed
// again on every path. A bad signature's error is the verifier's text; every other error is
// "{operation}: {cause}".
InstallUpdateOutcome run_install_update(const std::vector<std::string>& args, const RootInstallSetup& setup,
                                        RootCommandRunner& runner);

}  // namespace lumaro
