#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"

namespace lumaro {

namespace {

// Writes all of `bytes` to a file opened for writing, narrows it to `mode`, optionally flushes it to
// the disk and closes it. The error is the bare cause.
Status write_open_file(UniqueFd& fd, std::string_view bytes, mode_t mode, Flush flush) {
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
  if (fd.close_now() != 0) return fail(errno_text(errno));
  return ok();
}

int open_for_writing(const std::filesystem::path& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string errno_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  UniqueFd fd(open_for_writing(path, mode));
  if (fd.get() < 0) return fail(errno_text(errno));
  return write_open_file(fd, bytes, mode, flush);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return ok();
}

Result<RenameOutcome> rename_without_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return RenameOutcome::renamed;
  }
  if (errno == EEXIST) return RenameOutcome::name_taken;
  // File systems that cannot refuse to replace in a rename (some network and FUSE ones) say
  // EINVAL. A hard link is refused by every file system when the name is taken; the old name is
  // removed after it, and a crash in between only leaves the file under both names.
  if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return RenameOutcome::name_taken;
    return fail(errno_text(errno));
  }
  if (::unlink(from.c_str()) != 0) return fail(errno_text(errno));
  return RenameOutcome::renamed;
}

Status sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
  return ok();
}

std::expected<void, ReplaceFailure> replace_file_atomically_detailed(const std::filesystem::path& path,
                                                                     std::string_view bytes, mode_t mode,
                                                                     const std::filesystem::path& tmp_name) {
  const auto failed = [](ReplaceFailure::Step step, std::string cause) {
    return std::unexpected(ReplaceFailure{step, std::move(cause)});
  };
  std::filesystem::path tmp = path.parent_path();
  if (tmp_name.empty()) {
    tmp /= temporary_file_name(path.filename().string(), ::getpid());
  } else {
    tmp /= tmp_name;
  }
  UniqueFd fd(open_for_writing(tmp, mode));
  // Nothing was created when the open failed, and whatever holds the name is not this save's.
  if (fd.get() < 0) return failed(ReplaceFailure::Step::write_tmp, errno_text(errno));
  // From here on the temporary file is this save's own. A partial one left behind would hold disk
  // space on a full disk, and the session's secrets after the user has signed out.
  if (auto st = write_open_file(fd, bytes, mode, Flush::yes); !st) {
    ::unlink(tmp.c_str());
    return failed(ReplaceFailure::Step::write_tmp, st.error());
  }
  if (auto st = rename_file(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return failed(ReplaceFailure::Step::rename, st.error());
  }
  // The new file is in place whatever the flush says. Reported as an error, it would make a caller
  // that retries failed saves (the cookie poll) rewrite the same bytes every few seconds to no
  // effect, and one that needs the save to start (the first settings file) fail on a file system
  // that cannot flush folders.
  if (auto synced = sync_folder(path.parent_path()); !synced) {
    log_line("[files] save " + path.filename().string() + ": fsync folder: " + synced.error());
  }
  return {};
}

Result<size_t> remove_stale_temporaries(const std::filesystem::path& dir, std::string_view stem,
                                        KeepTemporaries keep) {
  const std::string own = temporary_file_name(stem, ::getpid());
  std::unique_ptr<DIR, DirCloser> folder(::opendir(dir.c_str()));
  if (!folder) {
    if (errno == ENOENT) return 0;
    return fail("read folder", errno_text(errno));
  }
  // Collected first: removing entries while reading the folder may make readdir skip some.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("read folder", errno_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (!is_temporary_file_name(name, stem)) continue;
    if (keep == KeepTemporaries::of_this_process && name == own) continue;
    names.emplace_back(name);
  }

  const int dir_fd = ::dirfd(folder.get());
  size_t removed = 0;
  std::optional<std::string> first_error;
  auto note = [&first_error](const std::string& name) {
    if (!first_error) first_error = "remove " + name + ": " + errno_text(errno);
  };
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(name);
      continue;
    }
    // A save only ever writes a regular file under this name; anything else is not its leftover.
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      if (errno != ENOENT) note(name);
      continue;
    }
    ++removed;
  }
  if (first_error) return fail(*first_error);
  return removed;
}

}  // namespace lumaro
