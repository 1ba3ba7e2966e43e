// What the process can learn about itself from /proc.
#pragma once

#include <sys/types.h>

#include <vector>

namespace lumaro {

// The process ids of this process's children, of every thread, as the kernel lists them (living
// and ended-but-unreaped alike). Empty when /proc cannot tell.
std::vector<pid_t> current_child_processes();

}  // namespace lumaro
