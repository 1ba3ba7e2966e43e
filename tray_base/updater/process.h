// Starting helper programs and restarting this one: what the install step needs from the
// operating system, kept behind small interfaces so the install logic can be tested without them.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumaro {

// How a helper program ended, and the last thing it said.
struct ProcessOutcome {
  int exit_status = 0;
  // Its standard output and error together; only the end is kept when it says a lot.
  std::string output;
};

// Runs a program and waits for it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts argv[0] (an absolute path) with the arguments and the current environment, without a
  // shell, writes `input` to its standard input and closes it, and returns once it has ended.
  // When `stop` is requested meanwhile the program is told to end (SIGTERM, then SIGKILL; on
  // Windows TerminateProcess) and the run fails with "{argv[0]}: stopped"; a program that may no
  // longer be signalled (one that has become root) is left to finish on its own.
  virtual Result<ProcessOutcome> run(const std::vector<std::string>& argv, std::string_view input,
                                     std::stop_token stop) = 0;
};

// The real runner. Linux: posix_spawn, pipes and a process descriptor to wait on. Windows:
// CreateProcessW with the command line of `windows_command_line`, pipes, and a wait on the process
// and the stop.
class SpawnProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const std::vector<std::string>& argv, std::string_view input,
                             std::stop_token stop) override;
};

// The last non-empty line of a program's output, without its line break.
std::string last_line(std::string_view output);

// How this process was started: the program file and the whole argument vector.
struct LaunchInfo {
  std::string executable;         // the target of /proc/self/exe; on Windows the module's file
  std::vector<std::string> argv;  // argv[0] included
};

// This process's launch, from the argument vector `main` received. Make it early and keep it: an
// install replaces the program file, after which /proc/self/exe names a deleted file. When that
// link cannot be read the executable stays empty and a restart reports it; an empty `argv`
// becomes {executable}.
LaunchInfo make_launch_info(std::vector<std::string> argv);

// Starts the new program after an installed update. Call it only once the application has shut
// down (its loop ended, its threads joined). On Linux it ends what is left of the web engine's
// processes and replaces this process with a fresh start of the same program and arguments (same
// id, same place in the session, nothing of the old), returning only when that fails. On Windows
// the installer that the install step started brings the new program up itself once it has
// replaced the files (it was told so on its command line), so there is nothing to do: it succeeds,
// and the process should end.
Status restart_process(const LaunchInfo& launch);

// Whether this process has root's rights (Linux); never on Windows, where an install is the
// installer's business.
bool running_as_root();

}  // namespace lumaro
