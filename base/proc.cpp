#include "base/proc.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace lumaro {

std::vector<pid_t> current_child_processes() {
  std::vector<pid_t> children;
  std::error_code error;
  // Each thread has its own list: a child belongs to the thread that started it.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t pid = 0;
    while (list >> pid) children.push_back(pid);
  }
  return children;
}

namespace {

// Reaps ended children until none is left (true) or some still run past `deadline` (false).
bool reap_until(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return true;  // ECHILD: no children at all
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

void end_child_processes(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  if (reap_until(Clock::now() + limit)) return;
  for (pid_t pid : current_child_processes()) ::kill(pid, SIGTERM);
  if (reap_until(Clock::now() + std::chrono::seconds(1))) return;
  for (pid_t pid : current_child_processes()) ::kill(pid, SIGKILL);
  reap_until(Clock::now() + std::chrono::seconds(5));
}

}  // namespace lumaro
