#include "base/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace lumaro {
namespace {

constexpr int kListenBacklog = 8;

// The longest path a Unix socket address holds: sun_path ends with a NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

UniqueFd open_folder(const std::filesystem::path& dir) {
  // A path-only descriptor: enough to name files relative to it, and it opens any folder.
  return UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd unix_stream_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Removes a socket file left by a copy that ended without clearing up. Anything else under the
// name is not this program's to remove.
Status remove_old_socket(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail("remove old socket", errno_text(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail("remove old socket", "not a socket");
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail("remove old socket", errno_text(errno));
  }
  return ok();
}

}  // namespace

std::string already_running_text(std::string_view product_name) {
  return std::string(product_name) +
         " is already running for this user in another session. Switch to that session to use it, or quit "
         "it there first.";
}

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& dir) {
  // An existing folder is left as it is.
  if (auto made = make_directories(dir, kPrivateDirMode); !made) return fail("open folder", made.error());
  UniqueFd dir_fd = open_folder(dir);
  if (!dir_fd) return fail("open folder", errno_text(errno));
  const std::string name(kInstanceLockName);
  // Open for writing: file systems that lock through byte ranges (NFS) grant an exclusive lock only
  // then. Opening an existing file changes nothing in it.
  UniqueFd lock_fd(
      ::openat(dir_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!lock_fd) return fail("open lock file", errno_text(errno));
  while (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    return fail("lock", errno_text(errno));
  }
  // A lock file that was made too open is narrowed, now that it is this copy's.
  struct stat st {};
  if (::fstat(lock_fd.get(), &st) == 0 && (st.st_mode & 07777) != kPrivateFileMode) {
    (void)::fchmod(lock_fd.get(), kPrivateFileMode);
  }
  return InstanceLock(dir, std::move(dir_fd), std::move(lock_fd));
}

Result<std::string> instance_socket_path(const std::filesystem::path& dir, int dir_fd,
                                         std::string_view name) {
  std::string direct = (dir / name).string();
  if (direct.size() <= kMaxSocketPath) return direct;
  std::string through_fd = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(name);
  if (through_fd.size() <= kMaxSocketPath) return through_fd;
  return fail("socket path", "too long");
}

std::expected<InstanceCommand, RequestGap> parse_instance_request(std::string_view received) {
  const size_t end = received.find('\n');
  if (end == std::string_view::npos) {
    return std::unexpected(received.size() < kMaxRequestLine ? RequestGap::incomplete : RequestGap::unknown);
  }
  if (auto command = parse_instance_command(received.substr(0, end))) return *command;
  return std::unexpected(RequestGap::unknown);
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const InstanceLock& lock) {
  // The server's own descriptor of the folder: the socket file is removed through it at the end.
  UniqueFd dir_fd(::fcntl(lock.dir_fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir_fd) return fail("socket", errno_text(errno));
  const std::string name(kInstanceSocketName);
  auto path = instance_socket_path(lock.dir(), dir_fd.get(), name);
  if (!path) return std::unexpected(path.error());
  UniqueFd socket = unix_stream_socket();
  if (!socket) return fail("socket", errno_text(errno));
  if (auto removed = remove_old_socket(dir_fd.get(), name); !removed) return std::unexpected(removed.error());
  const sockaddr_un address = socket_address(*path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind", errno_text(errno));
  }
  // From here on the socket file is this server's, and its destructor removes it.
  std::unique_ptr<InstanceServer> server(new InstanceServer(std::move(dir_fd), std::move(socket)));
  // Only the user may connect (which needs write permission on the socket file).
  if (::fchmodat(server->dir_fd_.get(), name.c_str(), kPrivateFileMode, 0) != 0) {
    return fail("bind", errno_text(errno));
  }
  if (::listen(server->listen_fd_.get(), kListenBacklog) != 0) return fail("listen", errno_text(errno));
  return server;
}

InstanceServer::~InstanceServer() {
  connections_.clear();
  listen_fd_.reset();
  // The lock is still held, so the file under the name is this server's.
  if (dir_fd_) ::unlinkat(dir_fd_.get(), std::string(kInstanceSocketName).c_str(), 0);
}

std::vector<int> InstanceServer::accept_waiting() {
  std::vector<int> opened;
  for (;;) {
    UniqueFd connection(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      // A client that gave up before it was accepted leaves the others waiting behind it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Requests come seldom, from the user's own starts; more at once than this are not those.
    if (connections_.size() >= kMaxConnections) continue;
    const int fd = connection.get();
    connections_.emplace(fd, std::make_pair(std::move(connection), std::string()));
    opened.push_back(fd);
  }
  return opened;
}

InstanceServer::Heard InstanceServer::read(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return kClosed;
  std::string& received = it->second.second;
  char buffer[kMaxRequestLine];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kMore;
    if (n <= 0) break;  // ended without a whole request, or failed
    received.append(buffer, static_cast<size_t>(n));
    const auto request = parse_instance_request(received);
    if (!request && request.error() == RequestGap::incomplete) continue;
    if (!request) break;
    // A few bytes on a fresh connection fit its buffer; a client gone meanwhile is no matter.
    (void)::send(fd, kInstanceAnswer.data(), kInstanceAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    connections_.erase(it);
    return {false, *request};
  }
  connections_.erase(it);
  return kClosed;
}

Status request_instance(const std::filesystem::path& dir, std::chrono::milliseconds limit,
                        InstanceCommand command) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd dir_fd = open_folder(dir);
  if (!dir_fd) return fail("open folder", errno_text(errno));
  auto path = instance_socket_path(dir, dir_fd.get(), kInstanceSocketName);
  if (!path) return std::unexpected(path.error());
  UniqueFd socket = unix_stream_socket();
  if (!socket) return fail("socket", errno_text(errno));
  const sockaddr_un address = socket_address(*path);
  // A Unix socket connects at once or not at all: a full backlog fails with EAGAIN rather than wait.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("connect", errno_text(errno));
  }
  const std::string request = std::string(instance_command_name(command)) + "\n";
  if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return fail("send", errno_text(errno));
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos && answer.size() < kMaxRequestLine) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("answer", "timed out");
    pollfd ready{socket.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail("answer", errno_text(errno));
    if (polled == 0) return fail("answer", "timed out");
    char buffer[kMaxRequestLine];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return fail("answer", errno_text(errno));
    if (n == 0) return fail("answer", answer.empty() ? "none" : "unexpected");
    answer.append(buffer, static_cast<size_t>(n));
  }
  if (answer != kInstanceAnswer) return fail("answer", "unexpected");
  return ok();
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& dir, std::chrono::milliseconds limit,
                                     InstanceCommand command) {
  auto first = [](InstanceLock lock) {
    FirstInstance claimed{std::move(lock), nullptr, std::nullopt};
    if (auto server = InstanceServer::listen(claimed.lock)) {
      claimed.server = std::move(*server);
    } else {
      claimed.listen_error = server.error();
    }
    return InstanceClaim(std::move(claimed));
  };
  auto lock = InstanceLock::take(dir);
  if (!lock) return std::unexpected(lock.error());
  if (*lock) return first(std::move(**lock));
  auto shown = request_instance(dir, limit, command);
  if (shown) return InstanceClaim(ShownElsewhere{});
  // The holder may have ended between the lock and the request, and left the folder free.
  auto again = InstanceLock::take(dir);
  if (again && *again) return first(std::move(**again));
  return InstanceClaim(RunningElsewhere{shown.error()});
}

}  // namespace lumaro
