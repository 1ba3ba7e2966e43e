// One running copy per user: a start that finds another copy of the same user running hands it
// its command (instance_command.h) and ends. One header, one source file per platform, chosen by
// the build.
//
// Linux (single_instance_posix.cpp): whatever session it runs in. The toolkit keeps the program
// unique on one session bus only; a second graphical session of the same user has a bus of its
// own, yet the same per-user folder. So the running copy holds a lock in that folder for its whole
// life and listens on a socket beside it, through which a copy started elsewhere asks it to show
// its window before ending. Plain POSIX: the shell watches the descriptors in its event loop.
//
// Windows (single_instance_win.cpp): a mutex named for the product and the user in the user's
// session, and the running copy's message-only window, found by its class name, which the new copy
// sends the command as a registered message. The shell creates that window and answers the
// message in its loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/instance_command.h"
#include "base/result.h"
#ifdef _WIN32
#include "base/win_handle.h"
#else
#include "base/unique_fd.h"
#endif

namespace lumaro {

// How long a copy started elsewhere waits for the running copy's answer (on Windows it looks for
// the running copy's window for as long, since that copy may be between taking the mutex and
// creating the window).
inline constexpr std::chrono::milliseconds kShowAnswerLimit{5000};

// The exit status of a copy that could not reach the running one and told the user so: the start
// failed, but only for as long as the other copy runs (sysexits' EX_TEMPFAIL), which sets it apart
// from a start that failed for good.
inline constexpr int kAlreadyRunningExitCode = 75;

// Another copy was running and has taken the command.
struct ShownElsewhere {};
// Another copy runs and could not be asked: `cause` says why.
struct RunningElsewhere {
  std::string cause;
};

#ifdef _WIN32

// "Local\{identifier}.{the user's SID}": "Local\" is the user's session, and the SID keeps
// another user of the same session apart.
std::wstring instance_mutex_name(std::string_view identifier);
// The class of the running copy's message-only window, "{identifier}.instance.{the user's SID}".
std::wstring instance_window_class(std::string_view identifier);
// The name of the registered message that carries a command to the running copy:
// "{identifier}.show". Its first parameter is the command; the running copy answers 1.
std::wstring instance_message_name(std::string_view identifier);

// This copy holds the user's mutex until it is destroyed (last of all at exit: every save is over
// by then, so the next copy may start). Empty when the mutex could not be made, which does not keep
// the program from starting: `mutex_error` is the system's error code then.
struct FirstInstance {
  win::UniqueHandle mutex;
  std::optional<unsigned long> mutex_error;
};
using InstanceClaim = std::variant<FirstInstance, ShownElsewhere, RunningElsewhere>;

// Takes the user's mutex, or else sends `command` as `message` (registered under
// instance_message_name) to the running copy's window, looked for until `limit` and then given as
// long again to answer. The running copy may bring its window to the front: the user started this
// one. RunningElsewhere's cause: "it did not answer".
InstanceClaim claim_instance_mutex(std::string_view identifier, unsigned message,
                                   std::chrono::milliseconds limit, InstanceCommand command);

#else

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kInstanceSocketName = "instance.socket";

// The whole conversation, one line each way: a copy started elsewhere sends its command's name
// ("show\n", "toggle\n" or "quit\n"), and the running copy answers "ok" once it has taken the
// request in hand.
inline constexpr std::string_view kInstanceAnswer = "ok\n";
// Longer requests are not this program's.
inline constexpr size_t kMaxRequestLine = 64;

// The box such a copy shows, titled with the product name.
std::string already_running_text(std::string_view product_name);

// The lock of the per-user folder, held from `take` until it is destroyed. Its descriptors are
// closed when the program replaces itself with exec (after an update), so the new program can
// take the lock again. The lock file is never removed: another process may hold it at any time.
class InstanceLock {
 public:
  // Creates the folder (owner-only) and the lock file when they are missing and takes the lock
  // without waiting. Nothing when another process holds it. Errors: "open folder: {cause}",
  // "open lock file: {cause}", "lock: {cause}".
  static Result<std::optional<InstanceLock> > take(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  int dir_fd() const { return dir_fd_.get(); }

 private:
  InstanceLock(std::filesystem::path dir, UniqueFd dir_fd, UniqueFd lock_fd)
      : dir_(std::move(dir)), dir_fd_(std::move(dir_fd)), lock_fd_(std::move(lock_fd)) {}
  std::filesystem::path dir_;
  UniqueFd dir_fd_;
  UniqueFd lock_fd_;
};

// The address at which the socket `name` in `dir` (open as `dir_fd`) is bound and reached. A Unix
// socket address holds at most 107 bytes, which a deep home folder can exceed. Then the socket is
// reached through the folder's descriptor as "/proc/self/fd/{dir_fd}/{name}", which the kernel
// resolves like any path to the same file. That keeps the socket beside the lock in the one folder
// every copy of the user shares, whatever its session or runtime folder, with no second name to
// derive. Error: "socket path: too long" when not even that fits.
Result<std::string> instance_socket_path(const std::filesystem::path& dir, int dir_fd, std::string_view name);

// Why the bytes received so far on a connection are no command (yet).
enum class RequestGap {
  incomplete,  // no whole line has come yet
  unknown,     // the line, or what came without one, asks for something else
};

// The command the bytes received so far on a connection send.
std::expected<InstanceCommand, RequestGap> parse_instance_request(std::string_view received);

// The running copy's socket. Never waits: the shell calls it when a descriptor is ready.
class InstanceServer {
 public:
  // Connections that may wait for their request at one time; more are closed at once.
  static constexpr size_t kMaxConnections = 16;

  // Listens at the socket beside `lock`'s lock file, owner-only. Whatever socket a copy that ended
  // without clearing up left there is replaced: only the lock's holder listens there. Errors:
  // "socket path: {cause}", "socket: {cause}", "remove old socket: {cause}", "bind: {cause}",
  // "listen: {cause}".
  static Result<std::unique_ptr<InstanceServer> > listen(const InstanceLock& lock);
  // Removes the socket file and closes every connection. Destroy it before the lock goes.
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  int listen_fd() const { return listen_fd_.get(); }

  // Accepts the connections waiting at the socket and returns their descriptors, which stay the
  // server's: watch each until `read` tells it is done with it.
  std::vector<int> accept_waiting();

  // What a connection has sent so far: `more` while it is to be watched on; otherwise the server
  // has closed it, after answering its `command`, or without one when it ended or asked for
  // something else.
  struct Heard {
    bool more = false;
    std::optional<InstanceCommand> command;
    friend bool operator==(const Heard&, const Heard&) = default;
  };
  static constexpr Heard kMore{true, std::nullopt};
  static constexpr Heard kClosed{false, std::nullopt};
  // Reads what the connection `fd` has sent so far.
  Heard read(int fd);

  // For the tests of the connection limit: how many connections are open.
  size_t connections_for_tests() const { return connections_.size(); }

 private:
  InstanceServer(UniqueFd dir_fd, UniqueFd listen_fd)
      : dir_fd_(std::move(dir_fd)), listen_fd_(std::move(listen_fd)) {}
  UniqueFd dir_fd_;
  UniqueFd listen_fd_;
  std::map<int, std::pair<UniqueFd, std::string> > connections_;  // descriptor -> (owner, received)
};

// Sends `command` to the copy that holds the lock of `dir` and waits at most `limit` for its
// answer. Errors: "open folder: {cause}", "socket path: {cause}", "socket: {cause}", "connect:
// {cause}", "send: {cause}", "answer: timed out", "answer: {cause}", "answer: none" (the
// connection closed unanswered), "answer: unexpected".
Status request_instance(const std::filesystem::path& dir, std::chrono::milliseconds limit,
                        InstanceCommand command);

// What a start finds in the per-user folder.
struct FirstInstance {
  InstanceLock lock;
  // Nothing when it could not listen (`listen_error` says why): copies started elsewhere then
  // cannot reach it, and tell the user instead.
  std::unique_ptr<InstanceServer> server;
  std::optional<std::string> listen_error;
};
using InstanceClaim = std::variant<FirstInstance, ShownElsewhere, RunningElsewhere>;

// Takes the folder's lock and listens, or else sends `command` to the holder. Touches no file in
// the folder when another process holds it. Error: the lock could not be taken ("open folder:
// ...", "open lock file: ...", "lock: ...").
Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, std::chrono::milliseconds limit,
                                     InstanceCommand command = InstanceCommand::show);

#endif

}  // namespace lumaro
