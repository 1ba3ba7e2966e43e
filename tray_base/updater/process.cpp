#include "tray_base/updater/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/fs.h"

extern char** environ;

namespace lumaro {

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> SpawnProcessRunner::run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("start: no program given");
  auto args = c_argv(argv);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
  if (error != 0) return fail("start " + argv[0], errno_text(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait for " + argv[0], errno_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return fail(argv[0], "ended by signal " + std::to_string(WTERMSIG(status)));
  return fail(argv[0], "ended abnormally");
}

LaunchInfo make_launch_info(std::vector<std::string> argv) {
  LaunchInfo launch;
  char target[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n > 0) launch.executable.assign(target, static_cast<size_t>(n));
  launch.argv = std::move(argv);
  if (launch.argv.empty()) launch.argv.push_back(launch.executable);
  return launch;
}

Status restart_process(const LaunchInfo& launch) {
  if (launch.executable.empty()) return fail("restart", "the program file is unknown");
  auto args = c_argv(launch.argv);
  ::execv(launch.executable.c_str(), args.data());
  return fail("restart", errno_text(errno));
}

}  // namespace lumaro
