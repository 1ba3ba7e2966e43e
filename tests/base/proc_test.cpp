#include "base/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace lumaro {
namespace {

bool listed(pid_t pid) {
  auto children = current_child_processes();
  return std::find(children.begin(), children.end(), pid) != children.end();
}

TEST(CurrentChildProcesses, ListsChildrenOfEveryThreadUntilTheyAreReaped) {
  auto start_child = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t from_main = start_child();
  pid_t from_thread = -1;
  std::thread([&] { from_thread = start_child(); }).join();
  ASSERT_GT(from_main, 0);
  ASSERT_GT(from_thread, 0);
  EXPECT_TRUE(listed(from_main));

  // An ended child stays listed until it is reaped.
  ::kill(from_main, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(from_main), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(listed(from_main));
  ASSERT_EQ(::waitpid(from_main, nullptr, 0), from_main);
  EXPECT_FALSE(listed(from_main));

  // The thread that started the other one is gone; its child passed to another thread and is
  // still found.
  EXPECT_TRUE(listed(from_thread));
  ::kill(from_thread, SIGKILL);
  ASSERT_EQ(::waitpid(from_thread, nullptr, 0), from_thread);
  EXPECT_FALSE(listed(from_thread));
}

}  // namespace
}  // namespace lumaro
