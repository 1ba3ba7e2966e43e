#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace lumaro {

namespace {

// Closes a file descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result: a failed close can mean lost data on some file systems.
  int release_and_close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

}  // namespace

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

Status make_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto st = make_directories(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
  if (!std::filesystem::is_directory(dir, ec)) return fail(errno_text(ENOTDIR));
  return ok();
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Flush flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(errno_text(errno));
  // open() only applies the mode to a new file.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (flush == Flush::yes && ::fsync(fd.get()) != 0) return fail(errno_text(errno));
  if (fd.release_and_close() != 0) return fail(errno_text(errno));
  return ok();
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return ok();
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                               const std::filesystem::path& tmp_name) {
  std::filesystem::path tmp = path.parent_path();
  if (tmp_name.empty()) {
    tmp /= path.filename().string() + ".tmp." + std::to_string(::getpid());
  } else {
    tmp /= tmp_name;
  }
  if (auto st = write_file(tmp, bytes, mode, Flush::yes); !st) {
    return fail("write tmp", st.error());
  }
  if (auto st = rename_file(tmp, path); !st) {
    return fail("rename", st.error());
  }
  return ok();
}

}  // namespace lumaro
