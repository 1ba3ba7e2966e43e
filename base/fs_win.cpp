#include "base/fs.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/wide.h"

namespace lumaro {

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle owned(HANDLE handle) { return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

struct FindCloser {
  void operator()(HANDLE handle) const { ::FindClose(handle); }
};

std::string last_error_text() { return windows_error_text(::GetLastError()); }

// Readers and writers of ours share deletion, so that a save may replace a file another thread
// or process is reading, as it may on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

UniqueHandle open_for_writing(const std::filesystem::path& path) {
  return owned(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Writes all of `bytes`, optionally flushes them to the disk and closes the file. The error is the
// bare cause.
Status write_open_file(UniqueHandle& file, std::string_view bytes, Flush flush) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return fail(last_error_text());
    bytes.remove_prefix(written);
  }
  if (flush == Flush::yes && !::FlushFileBuffers(file.get())) return fail(last_error_text());
  if (!::CloseHandle(file.release())) return fail(last_error_text());
  return ok();
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::string errno_text(int error_number) {
  char buffer[256] = {};
  if (::strerror_s(buffer, sizeof buffer, error_number) != 0) return "error " + std::to_string(error_number);
  return buffer;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  // Opening a folder fails with "Access is denied" on Windows, which would send the reader looking
  // for a permission problem.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(errno_text(EISDIR));
  }
  UniqueHandle file = owned(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(last_error_text());
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) return fail(last_error_text());
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  return bytes;
}

Status make_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir && parent != dir.root_path()) {
    if (auto st = make_directories(parent, mode); !st) return st;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(last_error_text());
  }
  if (!std::filesystem::is_directory(dir, ec)) return fail(windows_error_text(ERROR_DIRECTORY));
  return ok();
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t, Flush flush) {
  UniqueHandle file = open_for_writing(path);
  if (!file) return fail(last_error_text());
  return write_open_file(file, bytes, flush);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_error_text());
  }
  return ok();
}

Result<RenameOutcome> rename_without_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move itself refuses a taken name, in one step.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return RenameOutcome::renamed;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return RenameOutcome::name_taken;
  return fail(windows_error_text(error));
}

Status sync_folder(const std::filesystem::path&) { return ok(); }

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t,
                               const std::filesystem::path& tmp_name) {
  std::filesystem::path tmp = path.parent_path();
  if (tmp_name.empty()) {
    tmp /= utf8_path(
        temporary_file_name(path_utf8(path.filename()), static_cast<pid_t>(::GetCurrentProcessId())));
  } else {
    tmp /= tmp_name;
  }
  UniqueHandle file = open_for_writing(tmp);
  // Nothing was created when the open failed, and whatever holds the name is not this save's.
  if (!file) return fail("write tmp", last_error_text());
  // From here on the temporary file is this save's own. A partial one left behind would hold disk
  // space on a full disk, and the session's secrets after the user has signed out.
  if (auto st = write_open_file(file, bytes, Flush::yes); !st) {
    file.reset();
    ::DeleteFileW(tmp.c_str());
    return fail("write tmp", st.error());
  }
  if (auto st = rename_file(tmp, path); !st) {
    ::DeleteFileW(tmp.c_str());
    return fail("rename", st.error());
  }
  return ok();
}

Result<size_t> remove_stale_temporaries(const std::filesystem::path& dir, std::string_view stem,
                                        KeepTemporaries keep) {
  const std::string own = temporary_file_name(stem, static_cast<pid_t>(::GetCurrentProcessId()));
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (is_missing(error)) return 0;
    return fail("read folder", windows_error_text(error));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return fail("read folder", windows_error_text(ERROR_DIRECTORY));

  // Collected first, then removed, as on Linux.
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  std::unique_ptr<void, FindCloser> search(
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
  if (search.get() == INVALID_HANDLE_VALUE) {
    search.release();
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    return fail("read folder", windows_error_text(error));
  }
  do {
    // A save only ever writes a plain file under this name; anything else is not its leftover.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    std::string name = narrow(found.cFileName);
    if (!is_temporary_file_name(name, stem)) continue;
    if (keep == KeepTemporaries::of_this_process && name == own) continue;
    names.push_back(std::move(name));
  } while (::FindNextFileW(search.get(), &found));
  if (const DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) {
    return fail("read folder", windows_error_text(error));
  }

  size_t removed = 0;
  std::optional<std::string> first_error;
  for (const std::string& name : names) {
    if (!::DeleteFileW((dir / utf8_path(name)).c_str())) {
      const DWORD error = ::GetLastError();
      if (!is_missing(error) && !first_error)
        first_error = "remove " + name + ": " + windows_error_text(error);
      continue;
    }
    ++removed;
  }
  if (first_error) return fail(*first_error);
  return removed;
}

}  // namespace lumaro
