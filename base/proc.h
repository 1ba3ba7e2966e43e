// What the process can learn about itself from /proc. Linux only: the Windows program starts no
// child processes that it must wait for or end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace lumaro {

// The process ids of this process's children, of every thread, as the kernel lists them (living
// and ended-but-unreaped alike). Empty when /proc cannot tell.
std::vector<pid_t> current_child_processes();

// Waits at most `limit` for every child of this process to end and reaps them; those still left
// are ended (SIGTERM, then SIGKILL a second later) and reaped too. For the moment before the
// program replaces itself, so that the new one starts without the old one's children. Call it only
// when no other thread of the process waits for a child.
void end_child_processes(std::chrono::milliseconds limit);

}  // namespace lumaro
