#include "tray_base/updater/root_install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/minisign.h"
#include "tray_base/updater/semver.h"

namespace lumaro {

namespace {

// dpkg-deb and dpkg-query print a few lines; anything past this is not what was asked for.
constexpr size_t kMaxCapturedBytes = 64 * 1024;

// Ties the attribute object's destroy call to scope, so the early returns in run() release it.
// Copying is disabled because two copies would destroy the same object twice.
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Removes the private folder and everything in it when the install ends, whichever way.
class FolderGuard {
 public:
  explicit FolderGuard(std::filesystem::path path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    std::error_code ignored;
    // The error_code overload reports failures without throwing filesystem_error, which would end
    // the process if it left a destructor.
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

InstallUpdateOutcome outcome(InstallUpdateExit status, std::string error) {
  return {status, std::move(error)};
}

std::string status_text(int exit_status) { return "exited with status " + std::to_string(exit_status); }

// The value of "Field: value" lines as dpkg-deb -f prints them for several fields.
std::optional<std::string> control_field(std::string_view text, std::string_view field) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The colon must follow the name directly, so "Version" does not match a longer field name
    // that begins with it. The size test also demands at least one character after the colon: a
    // bare "Version:" is skipped and counts as absent. For "Version: 2.0.8" the colon is at index
    // 7 and the value becomes "2.0.8" once the blank is dropped.
    if (line.size() > field.size() + 1 && line.starts_with(field) && line[field.size()] == ':') {
      std::string_view value = line.substr(field.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

RootCommand capture(std::vector<std::string> argv) {
  return {std::move(argv), root_command_environment(), RootCommand::Output::capture};
}

// The installed package's version, or nothing when it is not installed (never, or removed with
// only its configuration files left).
Result<std::optional<std::string>> installed_version(std::string_view package_name,
                                                     RootCommandRunner& runner) {
  const auto query = LUMARO_TRY_WITH(
      runner.run(capture({"/usr/bin/dpkg-query", "--show", "--showformat=${db:Status-Status}\\n${Version}\\n",
                          std::string(package_name)})),
      "dpkg-query");
  // dpkg-query's status 1 means that it knows no such package.
  if (query.exit_status == 1) return std::optional<std::string>();
  if (query.exit_status != 0) return fail("dpkg-query", status_text(query.exit_status));
  std::string_view text = query.output;
  size_t newline = text.find('\n');
  std::string_view state = text.substr(0, newline);
  std::string_view version = newline == std::string_view::npos ? "" : text.substr(newline + 1);
  if (size_t end = version.find('\n'); end != std::string_view::npos) version = version.substr(0, end);
  if (state == "not-installed" || state == "config-files" || version.empty())
    return std::optional<std::string>();
  return std::optional<std::string>(std::string(version));
}

}  // namespace

// Each option name selects a slot, and the shared code below it stores the value; an optional that
// is already filled reveals a repeated option.
Result<InstallUpdateArguments> parse_install_update_arguments(const std::vector<std::string>& args) {
  std::optional<std::string> version;
  std::optional<std::string> signature;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    std::optional<std::string>* slot = nullptr;
    if (name == "--version") {
      slot = &version;
    } else if (name == "--signature") {
      slot = &signature;
    } else {
      return fail("arguments", "unknown argument " + name);
    }
    if (slot->has_value()) return fail("arguments", name + " given twice");
    // Checked before the index is advanced, so the read of the next element stays in range. That
    // element is taken as the value even if it looks like an option name.
    if (i + 1 == args.size()) return fail("arguments", name + " needs a value");
    *slot = args[++i];
  }
  if (!version) return fail("arguments", "missing --version");
  if (!signature) return fail("arguments", "missing --signature");
  // The version names the private folder and the file: only a semantic version's characters.
  if (!SemVer::parse(*version)) return fail("arguments", "\"" + *version + "\" is not a semantic version");
  if (signature->empty()) return fail("arguments", "--signature is empty");
  return InstallUpdateArguments{std::move(*version), std::move(*signature)};
}

// noninteractive keeps package scripts from asking questions that nobody could answer, since
// standard input is /dev/null. The C locale keeps the tools' messages untranslated.
std::vector<std::string> root_command_environment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"};
}

// Each element reaches apt-get as one argument without a shell, so blanks in the path need no
// quoting. The lock timeout is in seconds.
std::vector<std::string> apt_install_command(const std::filesystem::path& package_file) {
  return {"/usr/bin/apt-get",        "install",     "-y", "-q",
          "--no-install-recommends", "--no-remove", "-o", "DPkg::Lock::Timeout=120",
          package_file.string()};
}

Result<std::string> read_bounded(int fd, std::uint64_t max_bytes) {
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is not an error; the read is simply repeated.
      if (errno == EINTR) continue;
      return fail("read package", errno_text(errno));
    }
    // Zero means end of input. Input that is empty from the start gives an empty string, not a
    // failure.
    if (n == 0) return bytes;
    // The total never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a read of 2 is accepted and a read of 3 fails; exactly the limit is allowed.
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) {
      return fail("read package", "larger than " + std::to_string(max_bytes) + " bytes");
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// A nonzero exit status is still a successful result here, and callers decide what it means. An
// error is returned only when the program could not be started or waited for, or did not exit
// normally.
Result<RootCommandResult> SpawnRootCommandRunner::run(const RootCommand& command) {
  if (command.argv.empty()) return fail("start: no program given");
  const std::string& program = command.argv[0];
  SpawnFileActions files;
  // The helper's own standard input carries the package; the child gets an immediate end of file
  // instead of sharing it.
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  UniqueFd read_end;
  UniqueFd write_end;
  if (command.output == RootCommand::Output::capture) {
    int ends[2];
    // Close-on-exec keeps the two original pipe ends out of the child. The duplicate made onto
    // standard output does not inherit the flag and stays open there.
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("start " + program, errno_text(errno));
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&files.actions, STDERR_FILENO, STDOUT_FILENO);
  }
  // Signals start at their defaults and unblocked, whatever the caller left set.
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  // The mask and the default set take effect only when these flags are given.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = c_strings(command.argv);
  auto envp = c_strings(command.environment);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, and it takes argv[0] as a path
  // without searching PATH.
  int error =
      ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes, argv.data(), envp.data());
  if (error != 0) return fail("start " + program, errno_text(error));
  // The parent's copy of the write end has to go before reading starts; while it is open the loop
  // below would never see end of file.
  write_end.reset();

  RootCommandResult result;
  if (read_end.get() >= 0) {
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past the limit the bytes are dropped but reading goes on, because a child writing to a
      // full pipe would block and never exit. With 65000 bytes held, room is 536, so a read of
      // 4096 adds only 536.
      size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, result.output.size());
      result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
  }
  int status = 0;
  // Runs after the output has been drained and also collects the child, so no zombie process
  // remains.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait for " + program, errno_text(errno));
  }
  if (WIFSIGNALED(status)) return fail(program, "ended by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status)) return fail(program, "ended abnormally");
  result.exit_status = WEXITSTATUS(status);
  return result;
}

InstallUpdateOutcome run_install_update(const std::vector<std::string>& args, const RootInstallSetup& setup,
                                        RootCommandRunner& runner) {
  auto arguments = parse_install_update_arguments(args);
  if (!arguments) return outcome(InstallUpdateExit::usage, arguments.error());
  if (setup.effective_uid != 0) {
    return outcome(InstallUpdateExit::not_root, "check user: must run as root, through pkexec");
  }

  auto package = setup.read_package(setup.max_package_bytes);
  if (!package) return outcome(InstallUpdateExit::refused, package.error());
  // Everything after this point relies on the bytes being a release signed with our key.
  if (auto verified = verify_minisign(*package, setup.pubkey, arguments->signature); !verified) {
    return outcome(InstallUpdateExit::refused, verified.error());
  }
  std::string deb;
  auto kind = sniff_package(*package);
  if (kind == PackageKind::deb) {
    deb = std::move(*package);
  } else if (kind == PackageKind::zip) {
    auto file = find_in_zip(*package, {"deb"});
    if (!file) return outcome(InstallUpdateExit::refused, file.error());
    deb = std::move(file->bytes);
    if (sniff_package(deb) != PackageKind::deb)
      return outcome(InstallUpdateExit::refused, std::string(kInvalidPackageFormat));
  } else {
    return outcome(InstallUpdateExit::refused, std::string(kInvalidPackageFormat));
  }
  std::string().swap(*package);  // an archive's bytes are of no further use

  // The folder is root's own and owner-only, so nobody else can replace the file between the
  // checks below and apt-get reading it.
  auto folder = create_updater_folder(setup.temp_dir, setup.package_name, arguments->version);
  if (!folder) return outcome(InstallUpdateExit::install_failed, folder.error());
  FolderGuard remove_folder(*folder);
  const auto file = *folder / (setup.package_name + "-" + arguments->version + ".deb");
  if (auto written = write_file(file, deb, kPrivateFileMode, Flush::no); !written) {
    return outcome(InstallUpdateExit::install_failed, "write package: " + written.error());
  }

  auto fields = runner.run(capture({"/usr/bin/dpkg-deb", "--field", file.string(), "Package", "Version"}));
  if (!fields) return outcome(InstallUpdateExit::install_failed, "dpkg-deb --field: " + fields.error());
  if (fields->exit_status != 0) {
    return outcome(InstallUpdateExit::refused, "dpkg-deb --field: " + status_text(fields->exit_status));
  }
  auto name = control_field(fields->output, "Package");
  auto version = control_field(fields->output, "Version");
  if (name != setup.package_name) {
    return outcome(InstallUpdateExit::refused, "check package: the package is " +
                                                   (name ? *name : std::string("unnamed")) + ", not " +
                                                   setup.package_name);
  }
  if (!version || version->empty())
    return outcome(InstallUpdateExit::refused, "check package: it has no version");

  // A release signed with our key may still be an old one; installing it would bring back what
  // a later release fixed.
  auto installed = installed_version(setup.package_name, runner);
  if (!installed) return outcome(InstallUpdateExit::install_failed, installed.error());
  if (*installed) {
    auto newer = runner.run(capture({"/usr/bin/dpkg", "--compare-versions", *version, "gt", **installed}));
    if (!newer)
      return outcome(InstallUpdateExit::install_failed, "dpkg --compare-versions: " + newer.error());
    if (newer->exit_status == 1) {
      return outcome(InstallUpdateExit::refused,
                     "check version: " + *version + " is not newer than the installed " + **installed);
    }
    if (newer->exit_status != 0) {
      return outcome(InstallUpdateExit::refused,
                     "dpkg --compare-versions: " + status_text(newer->exit_status));
    }
  }

  auto installed_now =
      runner.run({apt_install_command(file), root_command_environment(), RootCommand::Output::to_stderr});
  if (!installed_now)
    return outcome(InstallUpdateExit::install_failed, "apt-get install: " + installed_now.error());
  if (installed_now->exit_status != 0) {
    return outcome(InstallUpdateExit::install_failed,
                   "apt-get install: " + status_text(installed_now->exit_status));
  }
  return outcome(InstallUpdateExit::success, "");
}

}  // namespace lumaro
