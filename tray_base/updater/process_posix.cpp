#include "tray_base/updater/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/proc.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

extern char** environ;

namespace lumaro {

namespace {

// Enough of a helper's output to explain a failure; apt-get alone can say megabytes.
constexpr std::size_t kKeptOutput = 64 * 1024;
// How long a stopped program has between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{2000};

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// SIGPIPE is held back on this thread while it writes to a program that may have gone, and any
// that arrived is taken before the thread goes on: the write's EPIPE says the same.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
};

void keep_output(std::string& output, const char* data, std::size_t size) {
  output.append(data, size);
  if (output.size() > 2 * kKeptOutput) output.erase(0, output.size() - kKeptOutput);
}

}  // namespace

Result<ProcessOutcome> SpawnProcessRunner::run(const std::vector<std::string>& argv, std::string_view input,
                                               std::stop_token stop) {
  if (argv.empty()) return fail("start: no program given");
  const std::string& program = argv[0];
  auto to_child = make_pipe();
  if (!to_child) return fail("start " + program, to_child.error());
  auto from_child = make_pipe();
  if (!from_child) return fail("start " + program, from_child.error());
  // Woken from the stop callback, which may run on any thread.
  UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event) return fail("start " + program, errno_text(errno));

  SpawnFileActions spawn_actions;
  posix_spawn_file_actions_adddup2(&spawn_actions.actions, to_child->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn_actions.actions, from_child->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn_actions.actions, from_child->write.get(), STDERR_FILENO);
  auto args = c_strings(argv);
  pid_t pid = 0;
  if (int error = ::posix_spawn(&pid, program.c_str(), &spawn_actions.actions, nullptr, args.data(), environ);
      error != 0) {
    return fail("start " + program, errno_text(error));
  }
  to_child->read.reset();
  from_child->write.reset();
  UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  std::stop_callback on_stop(stop, [fd = stop_event.get()] {
    uint64_t one = 1;
    // Only fails when the counter is full, which means it was signalled already.
    if (::write(fd, &one, sizeof one) < 0) return;
  });
  ::fcntl(to_child->write.get(), F_SETFL, O_NONBLOCK);
  // Non-blocking too: a program's own children may keep the pipe open after it has ended.
  ::fcntl(from_child->read.get(), F_SETFL, O_NONBLOCK);

  ProcessOutcome outcome;
  std::optional<std::chrono::steady_clock::time_point> terminated_at;
  bool killed = false;
  bool exited = false;
  SigpipeBlock sigpipe;
  while (!exited) {
    pollfd fds[4];
    nfds_t count = 0;
    const int input_slot = to_child->write ? static_cast<int>(count) : -1;
    if (to_child->write) fds[count++] = {to_child->write.get(), POLLOUT, 0};
    const int output_slot = from_child->read ? static_cast<int>(count) : -1;
    if (from_child->read) fds[count++] = {from_child->read.get(), POLLIN, 0};
    const int child_slot = child ? static_cast<int>(count) : -1;
    if (child) fds[count++] = {child.get(), POLLIN, 0};
    const int stop_slot = terminated_at ? -1 : static_cast<int>(count);
    if (!terminated_at) fds[count++] = {stop_event.get(), POLLIN, 0};
    // Without a process descriptor (an old kernel) the end is found by asking now and then.
    int timeout = (child && !terminated_at) ? -1 : 100;
    // The program cannot be watched any further: its end, and so its exit status, are unknown, which
    // must not pass for a success.
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) {
      const int error = errno;
      return fail("wait for " + program, errno_text(error));
    }

    if (input_slot >= 0 && (fds[input_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(to_child->write.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // A program that stops reading has said what it wanted to say about it.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) to_child->write.reset();
    }
    if (output_slot >= 0 && (fds[output_slot].revents & (POLLIN | POLLERR | POLLHUP))) {
      char buffer[4096];
      ssize_t n = ::read(from_child->read.get(), buffer, sizeof buffer);
      if (n > 0) {
        keep_output(outcome.output, buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        from_child->read.reset();
      }
    }
    if (stop_slot >= 0 && (fds[stop_slot].revents & POLLIN)) {
      terminated_at = std::chrono::steady_clock::now();
      to_child->write.reset();
      if (::kill(pid, SIGTERM) != 0 && errno == EPERM) {
        // It runs with rights this process no longer has over it; it finishes on its own.
        return fail(program, "stopped");
      }
    }
    if (terminated_at && !killed && std::chrono::steady_clock::now() - *terminated_at > kTermGrace) {
      killed = true;
      if (::kill(pid, SIGKILL) != 0 && errno == EPERM) return fail(program, "stopped");
    }
    if (!child || (child_slot >= 0 && (fds[child_slot].revents & POLLIN))) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exited = true;
        if (WIFEXITED(status)) {
          outcome.exit_status = WEXITSTATUS(status);
        } else {
          outcome.exit_status = -1;
          if (!terminated_at) {
            return fail(program, WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                     : std::string("ended abnormally"));
          }
        }
      } else if (done < 0 && errno != EINTR) {
        return fail("wait for " + program, errno_text(errno));
      }
    }
  }
  if (terminated_at) return fail(program, "stopped");
  // What it wrote just before it ended may still be in the pipe.
  if (from_child->read) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(from_child->read.get(), buffer, sizeof buffer)) > 0)
      keep_output(outcome.output, buffer, static_cast<size_t>(n));
  }
  if (outcome.output.size() > kKeptOutput) outcome.output.erase(0, outcome.output.size() - kKeptOutput);
  return outcome;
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

bool running_as_root() { return ::geteuid() == 0; }

Status restart_process(const LaunchInfo& launch) {
  if (launch.executable.empty()) return fail("restart", "the program file is unknown");
  end_child_processes(std::chrono::seconds(5));
  auto args = c_strings(launch.argv);
  ::execv(launch.executable.c_str(), args.data());
  return fail("restart", errno_text(errno));
}

}  // namespace lumaro
