#include "base/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::names_in;

// Another process's hold on the lock file, as this process sees it: flock locks belong to the open
// file, so a second open of the same file conflicts with the first even in one process.
UniqueFd hold_lock(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  UniqueFd fd(::open((dir / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

bool has_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << path << ": " << std::strerror(errno);
  return fd;
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the peer sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return text + "<timed out>";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

bool readable(int fd, int timeout_ms = 5000) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, timeout_ms) == 1;
}

// Serves one connection as the shell's loop would: waits for it, then reads whenever it has sent
// something, until the server is done with it.
InstanceServer::Heard serve_one(InstanceServer& server) {
  if (!readable(server.listen_fd())) return InstanceServer::kMore;
  std::vector<int> opened = server.accept_waiting();
  if (opened.size() != 1) return InstanceServer::kMore;
  for (;;) {
    if (!readable(opened[0])) return InstanceServer::kMore;
    auto heard = server.read(opened[0]);
    if (!heard.more) return heard;
  }
}

// The server's answer to a connection that sent `command`.
InstanceServer::Heard heard(InstanceCommand command) { return {false, command}; }

// A folder whose path does not fit a Unix socket address.
std::filesystem::path deep_folder(const testing::TempDir& tmp) {
  auto dir = tmp / std::string(60, 'a') / std::string(60, 'b') / "app.lumaro.calendar";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(InstanceLock, IsTakenOnceUntilReleasedAndItsFileStays) {
  testing::TempDir tmp;
  const auto dir = tmp / "data" / "app.lumaro.calendar";
  auto first = InstanceLock::take(dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / kInstanceLockName), 0600u);
  EXPECT_TRUE(has_cloexec((*first)->dir_fd()));

  auto second = InstanceLock::take(dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());

  first->reset();
  EXPECT_TRUE(std::filesystem::exists(dir / kInstanceLockName));
  auto third = InstanceLock::take(dir);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, LockFileMadeTooOpenIsNarrowedAndOtherFailuresAreErrors) {
  testing::TempDir tmp;
  const auto dir = tmp / "app";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::close(::open((dir / kInstanceLockName).c_str(), O_RDWR | O_CREAT, 0644)), 0);
  ASSERT_EQ(::chmod((dir / kInstanceLockName).c_str(), 0644), 0);
  {
    auto lock = InstanceLock::take(dir);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(mode_of(dir / kInstanceLockName), 0600u);
  }

  // A symbolic link in the lock's place is not followed.
  const auto linked = tmp / "linked";
  std::filesystem::create_directories(linked);
  std::filesystem::create_symlink(tmp / "elsewhere", linked / kInstanceLockName);
  auto refused = InstanceLock::take(linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open lock file: Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));

  std::filesystem::create_directories(tmp / "file-parent");
  ASSERT_TRUE(std::ofstream(tmp / "file-parent" / "plain").good());
  auto not_a_folder = InstanceLock::take(tmp / "file-parent" / "plain" / "app");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), "open folder: Not a directory");
}

// After an update the program replaces itself with exec and takes the lock again. A lock
// descriptor that survived the exec would still hold the lock in the new program, which would then
// find the folder taken by "another" copy: itself.
TEST(InstanceLock, IsReleasedByExecSoTheNewProgramCanTakeItAgain) {
  testing::TempDir tmp;
  const auto dir = tmp / "app";
  const std::string lock_path = (dir / kInstanceLockName).string();
  struct Case {
    const char* what;
    bool leak_a_descriptor;  // the fault: a descriptor without close-on-exec holds the lock
    int flock_status;        // flock -n exits 1 when the lock is taken
  };
  std::filesystem::create_directories(dir);
  for (const Case& c : {Case{"InstanceLock", false, 0}, Case{"a leaked descriptor", true, 1}}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto exec_flock = [&] {
        ::execl("/usr/bin/flock", "flock", "-n", lock_path.c_str(), "/bin/true", static_cast<char*>(nullptr));
        ::_exit(93);
      };
      if (c.leak_a_descriptor) {
        int fd = ::open(lock_path.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(92);
        exec_flock();
      }
      auto lock = InstanceLock::take(dir);
      if (!lock || !*lock) ::_exit(90);
      exec_flock();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), c.flock_status) << c.what;
  }
}

TEST(InstanceSocketPath, IsTheFileItselfUnlessTooLongForAnAddress) {
  struct Case {
    std::string dir;
    std::string name;
    std::string expected;  // "" for an error
  };
  const std::string fits = "/" + std::string(90, 'd');  // with "/instance.socket": 107 bytes
  const Case cases[] = {
      {"/home/ann/.local/share/app.lumaro.calendar", "instance.socket",
       "/home/ann/.local/share/app.lumaro.calendar/instance.socket"},
      {fits, "instance.socket", fits + "/instance.socket"},
      {fits + "x", "instance.socket", "/proc/self/fd/7/instance.socket"},
      {"/" + std::string(400, 'd'), "instance.socket", "/proc/self/fd/7/instance.socket"},
      {"/" + std::string(400, 'd'), std::string(100, 'n'), ""},
  };
  for (const Case& c : cases) {
    auto path = instance_socket_path(c.dir, 7, c.name);
    if (c.expected.empty()) {
      ASSERT_FALSE(path) << c.dir.size();
      EXPECT_EQ(path.error(), "socket path: too long");
    } else {
      ASSERT_TRUE(path) << c.dir.size();
      EXPECT_EQ(*path, c.expected) << c.dir.size();
      EXPECT_LE(path->size(), sizeof(sockaddr_un::sun_path) - 1);
    }
  }
}

TEST(ParseInstanceRequest, ReadsOneWholeLine) {
  using Parsed = std::expected<InstanceCommand, RequestGap>;
  const auto gap = [](RequestGap why) { return Parsed(std::unexpected(why)); };
  struct Case {
    std::string received;
    Parsed expected;
  };
  const Case cases[] = {
      {"", gap(RequestGap::incomplete)},
      {"sh", gap(RequestGap::incomplete)},
      {"show", gap(RequestGap::incomplete)},
      {"show\n", InstanceCommand::show},
      {"show\nmore", InstanceCommand::show},
      {"SHOW\n", gap(RequestGap::unknown)},
      {"show \n", gap(RequestGap::unknown)},
      {"\n", gap(RequestGap::unknown)},
      {"toggle\n", InstanceCommand::toggle},
      {"quit\nshow\n", InstanceCommand::quit},
      {"hide\n", gap(RequestGap::unknown)},
      {std::string(kMaxRequestLine - 1, 'x'), gap(RequestGap::incomplete)},
      {std::string(kMaxRequestLine, 'x'), gap(RequestGap::unknown)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_instance_request(c.received), c.expected) << c.received;
}

TEST(InstanceServer, AnswersShowInPiecesAndClosesEverythingElse) {
  testing::TempDir tmp;
  auto lock = InstanceLock::take(tmp / "app");
  ASSERT_TRUE(lock && *lock);
  auto server = InstanceServer::listen(**lock);
  ASSERT_TRUE(server) << server.error();
  InstanceServer& s = **server;
  const std::string path = (tmp / "app" / kInstanceSocketName).string();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(has_cloexec(s.listen_fd()));

  // A request that arrives in two parts, one that asks for something else, one that never asks.
  UniqueFd in_parts = connect_to(path);
  UniqueFd other = connect_to(path);
  UniqueFd silent = connect_to(path);
  ASSERT_TRUE(readable(s.listen_fd()));
  std::vector<int> opened = s.accept_waiting();
  ASSERT_EQ(opened.size(), 3u);
  for (int fd : opened) EXPECT_TRUE(has_cloexec(fd));
  EXPECT_EQ(s.read(opened[0]), InstanceServer::kMore);

  send_text(in_parts.get(), "sh");
  ASSERT_TRUE(readable(opened[0]));
  EXPECT_EQ(s.read(opened[0]), InstanceServer::kMore);
  send_text(in_parts.get(), "ow\n");
  ASSERT_TRUE(readable(opened[0]));
  EXPECT_EQ(s.read(opened[0]), heard(InstanceCommand::show));
  EXPECT_EQ(read_to_end(in_parts.get()), "ok\n");

  send_text(other.get(), "hide\n");
  ASSERT_TRUE(readable(opened[1]));
  EXPECT_EQ(s.read(opened[1]), InstanceServer::kClosed);
  EXPECT_EQ(read_to_end(other.get()), "");

  silent.reset();
  ASSERT_TRUE(readable(opened[2]));
  EXPECT_EQ(s.read(opened[2]), InstanceServer::kClosed);
  EXPECT_EQ(s.connections_for_tests(), 0u);
  // A descriptor the server is done with is no longer its.
  EXPECT_EQ(s.read(opened[2]), InstanceServer::kClosed);
}

TEST(InstanceServer, KeepsAtMostSoManyConnectionsWaiting) {
  testing::TempDir tmp;
  auto lock = InstanceLock::take(tmp / "app");
  ASSERT_TRUE(lock && *lock);
  auto server = InstanceServer::listen(**lock);
  ASSERT_TRUE(server) << server.error();
  const std::string path = (tmp / "app" / kInstanceSocketName).string();
  std::vector<UniqueFd> clients;
  std::vector<int> opened;
  for (size_t i = 0; i < InstanceServer::kMaxConnections + 2; ++i) {
    clients.push_back(connect_to(path));
    ASSERT_TRUE(readable((*server)->listen_fd()));
    for (int fd : (*server)->accept_waiting()) opened.push_back(fd);
  }
  EXPECT_EQ(opened.size(), InstanceServer::kMaxConnections);
  EXPECT_EQ((*server)->connections_for_tests(), InstanceServer::kMaxConnections);
  // The ones beyond were closed at once.
  EXPECT_EQ(read_to_end(clients.back().get()), "");
}

TEST(InstanceServer, ReplacesAnOldSocketRefusesOtherFilesAndRemovesItsOwn) {
  testing::TempDir tmp;
  const auto dir = tmp / "app";
  auto lock = InstanceLock::take(dir);
  ASSERT_TRUE(lock && *lock);
  const auto socket_file = dir / kInstanceSocketName;
  {
    // What a copy that was killed leaves behind: a socket file that nothing listens at.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_file.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  {
    auto server = InstanceServer::listen(**lock);
    ASSERT_TRUE(server) << server.error();
    UniqueFd client = connect_to(socket_file.string());
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kInstanceLockName)});

  ASSERT_TRUE(std::ofstream(socket_file).good());
  auto refused = InstanceServer::listen(**lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remove old socket: not a socket");
  EXPECT_TRUE(std::filesystem::is_regular_file(socket_file));
}

TEST(RequestInstance, TheHolderHearsEachCommand) {
  testing::TempDir tmp;
  auto lock = InstanceLock::take(tmp / "app");
  ASSERT_TRUE(lock && *lock);
  auto server = InstanceServer::listen(**lock);
  ASSERT_TRUE(server) << server.error();
  for (InstanceCommand command : {InstanceCommand::toggle, InstanceCommand::quit}) {
    auto served = std::async(std::launch::async, [&] { return serve_one(**server); });
    auto sent = request_instance(tmp / "app", 5s, command);
    EXPECT_TRUE(sent) << sent.error();
    EXPECT_EQ(served.get(), heard(command));
  }
}

TEST(RequestShow, ReachesTheHolderAlsoThroughAFolderTooDeepForAnAddress) {
  testing::TempDir tmp;
  for (const auto& dir : {tmp / "app", deep_folder(tmp)}) {
    auto lock = InstanceLock::take(dir);
    ASSERT_TRUE(lock && *lock);
    auto server = InstanceServer::listen(**lock);
    ASSERT_TRUE(server) << dir.string().size() << ": " << server.error();
    auto served = std::async(std::launch::async, [&] { return serve_one(**server); });
    auto shown = request_instance(dir, 5s, InstanceCommand::show);
    EXPECT_TRUE(shown) << dir.string().size() << ": " << shown.error();
    EXPECT_EQ(served.get(), heard(InstanceCommand::show));
    EXPECT_TRUE(std::filesystem::exists(dir / kInstanceSocketName));
  }
}

// A fake holder that answers the request its own way.
void serve_fake(int listen_fd, std::string answer) {
  if (!readable(listen_fd)) return;
  UniqueFd connection(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  char buffer[16];
  (void)::recv(connection.get(), buffer, sizeof buffer, 0);
  if (answer == "<silent>") {
    readable(connection.get(), 2000);  // until the client gives up
    return;
  }
  send_text(connection.get(), answer);
}

TEST(RequestShow, ReportsWhyTheHolderCouldNotBeAsked) {
  struct Case {
    const char* holder;  // none, a socket file nothing listens at, or a fake's answer
    std::string expected;
  };
  const Case cases[] = {
      {"none", "connect: No such file or directory"},
      {"stale", "connect: Connection refused"},
      {"<silent>", "answer: timed out"},
      {"", "answer: none"},
      {"no\n", "answer: unexpected"},
      {"ok", "answer: unexpected"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const auto dir = tmp / "app";
    UniqueFd held = hold_lock(dir);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string holder = c.holder;
    if (holder != "none") {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, (dir / kInstanceSocketName).c_str());
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      if (holder == "stale") {
        listener.reset();
      } else {
        ASSERT_EQ(::listen(listener.get(), 1), 0);
      }
    }
    std::thread fake;
    if (holder != "none" && holder != "stale") fake = std::thread(serve_fake, listener.get(), holder);
    auto shown = request_instance(dir, 300ms, InstanceCommand::show);
    if (fake.joinable()) fake.join();
    ASSERT_FALSE(shown) << holder;
    EXPECT_EQ(shown.error(), c.expected) << holder;
  }
}

TEST(ClaimInstance, TheFirstListensALaterOneAsksItAndAStrangerIsReported) {
  testing::TempDir tmp;
  const auto dir = tmp / "app";
  auto first = claim_instance(dir, 5s);
  ASSERT_TRUE(first) << first.error();
  auto* running = std::get_if<FirstInstance>(&*first);
  ASSERT_NE(running, nullptr);
  ASSERT_NE(running->server, nullptr) << running->listen_error.value_or("");

  auto served = std::async(std::launch::async, [&] { return serve_one(*running->server); });
  auto second = claim_instance(dir, 5s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<ShownElsewhere>(*second));
  EXPECT_EQ(served.get(), heard(InstanceCommand::show));

  // The first ends; the folder is free for the next start.
  first = fail("ended");
  auto third = claim_instance(dir, 5s);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(std::holds_alternative<FirstInstance>(*third));
}

TEST(ClaimInstance, AHolderThatDoesNotListenIsReportedAndTheFolderLeftAlone) {
  testing::TempDir tmp;
  const auto dir = tmp / "app";
  UniqueFd held = hold_lock(dir);
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  auto claim = claim_instance(dir, 5s);
  ASSERT_TRUE(claim) << claim.error();
  auto* elsewhere = std::get_if<RunningElsewhere>(&*claim);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(elsewhere->cause, "connect: No such file or directory");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kInstanceLockName)});
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(AlreadyRunningText, NamesTheProductAndSaysWhatToDo) {
  EXPECT_EQ(already_running_text("Lumaro Calendar"),
            "Lumaro Calendar is already running for this user in another session. Switch to that session to "
            "use it, or quit it there first.");
}

}  // namespace
}  // namespace lumaro
