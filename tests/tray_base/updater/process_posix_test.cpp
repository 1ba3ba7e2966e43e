// The Linux process runner, launch and the updater folder's owner-only mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/process.h"

namespace lumaro {
namespace {

using testing::TempDir;

TEST(UpdaterFolderOnLinux, IsTheOwnersOnlyAndSaysWhyItCannotBeMade) {
  TempDir tmp;
  auto folder = create_updater_folder(tmp.path(), "Lumaro Calendar", "2.1.0");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto missing = create_updater_folder(tmp / "absent", "P", "1.0.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "create temporary folder: No such file or directory");
}

TEST(SpawnProcessRunner, RunsWithoutAShellFeedsItsInputAndKeepsItsOutput) {
  SpawnProcessRunner runner;
  TempDir tmp;
  auto touched = tmp / "touched";
  auto made = runner.run({"/usr/bin/touch", touched.string()}, "", {});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->exit_status, 0);
  EXPECT_TRUE(std::filesystem::exists(touched));

  // Arguments reach the program as they are: no shell splits or expands them.
  auto literal = runner.run({"/bin/sh", "-c", "echo said >&2; exit $0", "7"}, "", {});
  ASSERT_TRUE(literal.has_value()) << literal.error();
  EXPECT_EQ(literal->exit_status, 7);
  EXPECT_EQ(literal->output, "said\n");

  // More input than a pipe holds, and output on both streams.
  const std::string big(1 << 20, 'x');
  auto counted = runner.run({"/bin/sh", "-c", "wc -c; echo done >&2"}, big, {});
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->output, "1048576\ndone\n");
  EXPECT_EQ(last_line(counted->output), "done");

  // A program that does not read its input is no failure of the run.
  auto deaf = runner.run({"/bin/true"}, big, {});
  ASSERT_TRUE(deaf.has_value()) << deaf.error();
  EXPECT_EQ(deaf->exit_status, 0);

  auto missing = runner.run({"/nonexistent/program"}, "", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "start /nonexistent/program: No such file or directory");

  auto killed = runner.run({"/bin/sh", "-c", "kill -9 $$"}, "", {});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "/bin/sh: ended by signal 9");
}

TEST(SpawnProcessRunner, AStopEndsAProgramThatWaits) {
  SpawnProcessRunner runner;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } cases[] = {
      // A password prompt that never gets an answer, still being fed the package.
      {"waits, input unread", {"/bin/sleep", "600"}},
      // One that ignores SIGTERM is killed after a grace period.
      {"ignores SIGTERM", {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    // The stop may come at any moment; a little later than at once lets the shell set its trap.
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    auto stopped = runner.run(c.argv, std::string(1 << 20, 'x'), stop.get_token());
    ASSERT_FALSE(stopped.has_value()) << c.what;
    EXPECT_EQ(stopped.error(), c.argv[0] + ": stopped") << c.what;
  }
}

TEST(LaunchInfo, TakesTheArgumentsAsGivenAndTheProgramFileFromProc) {
  // argv[0] is kept as given, not replaced by the program file: a restart repeats it.
  auto launch = make_launch_info({"lumaro-calendar", "--hidden", "two words", ""});
  EXPECT_TRUE(std::filesystem::path(launch.executable).is_absolute()) << launch.executable;
  EXPECT_TRUE(std::filesystem::equivalent(launch.executable, "/proc/self/exe")) << launch.executable;
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"lumaro-calendar", "--hidden", "two words", ""}));

  auto bare = make_launch_info({});
  EXPECT_EQ(bare.argv, std::vector<std::string>{bare.executable});
}

}  // namespace
}  // namespace lumaro
