// Starting helper programs and restarting this one: what the install step needs from the
// operating system, kept behind small interfaces so the install logic can be tested without them.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace lumaro {

// Runs a program and waits for it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts argv[0] (an absolute path) with the arguments and the current environment, without a
  // shell, and returns its exit status once it has ended.
  virtual Result<int> run_and_wait(const std::vector<std::string>& argv) = 0;
};

// The real runner: posix_spawn and waitpid.
class SpawnProcessRunner final : public ProcessRunner {
 public:
  Result<int> run_and_wait(const std::vector<std::string>& argv) override;
};

// How this process was started: the program file and the whole argument vector.
struct LaunchInfo {
  std::string executable;         // the target of /proc/self/exe
  std::vector<std::string> argv;  // argv[0] included
};

// This process's launch, from the argument vector `main` received. Make it early and keep it: an
// install replaces the program file, after which /proc/self/exe names a deleted file. When that
// link cannot be read the executable stays empty and a restart reports it; an empty `argv`
// becomes {executable}.
LaunchInfo make_launch_info(std::vector<std::string> argv);

// Replaces this process with a fresh start of the same program and arguments. Returns only when
// that fails.
Status restart_process(const LaunchInfo& launch);

}  // namespace lumaro
