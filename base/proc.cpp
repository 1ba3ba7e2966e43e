#include "base/proc.h"

#include <filesystem>
#include <fstream>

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

}  // namespace lumaro
