#include "base/fs.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/fs_win.h"
#include "base/wide.h"
#include "base/win_handle.h"

namespace lumaro {

using win::UniqueHandle;

namespace {

std::string last_error_text() { return windows_error_text(::GetLastError()); }

// Readers and writers of ours share deletion, so that a save may replace a file another thread
// or process is reading, as it may on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A mode that leaves the group and everyone else out asks for a file only its owner can open.
bool owner_only(mode_t mode) { return (mode & 077) == 0; }

// DELETE lets the file be renamed through this handle; WRITE_DAC lets its access list be set.
UniqueHandle open_for_writing(const std::filesystem::path& path, DWORD access,
                              const win::OwnerOnlySecurity* security) {
  SECURITY_ATTRIBUTES attributes{};
  if (security != nullptr) attributes = security->attributes();
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE | access, kShareAll,
                                    security != nullptr ? &attributes : nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Writes all of `bytes` and optionally flushes them to the disk. The error is the bare cause.
Status write_open_file(const UniqueHandle& file, std::string_view bytes, Flush flush) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return fail(last_error_text());
    bytes.remove_prefix(written);
  }
  if (flush == Flush::yes && !::FlushFileBuffers(file.get())) return fail(last_error_text());
  return ok();
}

Status close_file(UniqueHandle& file) {
  if (!::CloseHandle(file.release())) return fail(last_error_text());
  return ok();
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// mingw's headers declare the extended rename class and its flags only for some target versions,
// so they are spelled out here with the Windows SDK's values. FILE_RENAME_INFO's first member is a
// BOOLEAN there and a union with the DWORD Flags from Windows 10 1607 on; the layout is the same.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameFlagReplaceIfExists = 0x1;
constexpr DWORD kRenameFlagPosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;
  WCHAR file_name[1];
};
static_assert(offsetof(RenameInfoEx, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, file_name_length) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(RenameInfoEx, file_name) == offsetof(FILE_RENAME_INFO, FileName));

DWORD rename_open_file(HANDLE file, const std::filesystem::path& to) {
  const std::wstring& name = to.native();
  const size_t size = sizeof(RenameInfoEx) + name.size() * sizeof(wchar_t);
  auto buffer = std::make_unique<std::byte[]>(size);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.get());
  info->flags = kRenameFlagReplaceIfExists | kRenameFlagPosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->file_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (::SetFileInformationByHandle(file, kFileRenameInfoEx, info, static_cast<DWORD>(size)))
    return ERROR_SUCCESS;
  return ::GetLastError();
}

DWORD move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return ERROR_SUCCESS;
  }
  return ::GetLastError();
}

bool posix_rename_unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

}  // namespace

namespace win {

RenameSteps system_rename_steps() {
  return {rename_open_file, move_file,
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

Status replace_by_rename(HANDLE file, const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameSteps& steps) {
  bool posix = true;
  for (int attempt = 1;; ++attempt) {
    DWORD error = posix ? steps.posix_rename(file, to) : steps.move(from, to);
    if (posix && posix_rename_unsupported(error)) {
      posix = false;
      error = steps.move(from, to);
    }
    if (error == ERROR_SUCCESS) return ok();
    // Someone else's open handle goes away by itself; a folder in the way does not.
    const bool transient =
        error == ERROR_SHARING_VIOLATION || (error == ERROR_ACCESS_DENIED && !is_folder(to));
    if (!transient || attempt >= kRenameAttempts) return fail(windows_error_text(error));
    steps.pause(kRenamePause);
  }
}

Result<OwnerOnlySecurity> OwnerOnlySecurity::for_current_user() {
  const auto failed = [](DWORD error) { return fail("owner-only access list", windows_error_text(error)); };
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) return failed(::GetLastError());
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return failed(::GetLastError());
  auto user = std::make_unique<std::byte[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.get(), size, &size))
    return failed(::GetLastError());
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;

  OwnerOnlySecurity security;
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  security.acl_ = std::make_unique<std::byte[]>(acl_size);
  auto* acl = reinterpret_cast<PACL>(security.acl_.get());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return failed(::GetLastError());
  if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, sid)) return failed(::GetLastError());
  security.descriptor_ = std::make_unique<SECURITY_DESCRIPTOR>();
  SECURITY_DESCRIPTOR* descriptor = security.descriptor_.get();
  if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return failed(::GetLastError());
  }
  return security;
}

SECURITY_ATTRIBUTES OwnerOnlySecurity::attributes() const {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor_.get();
  attributes.bInheritHandle = FALSE;
  return attributes;
}

Status OwnerOnlySecurity::apply(HANDLE file) const {
  const DWORD error =
      ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, reinterpret_cast<PACL>(acl_.get()), nullptr);
  if (error != ERROR_SUCCESS) return fail(windows_error_text(error));
  return ok();
}

}  // namespace win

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
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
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
  UniqueHandle file = open_for_writing(path, 0, nullptr);
  if (!file) return fail(last_error_text());
  if (auto st = write_open_file(file, bytes, flush); !st) return st;
  return close_file(file);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Opened for the rename alone: whoever writes `from` may go on holding it, as on Linux.
  UniqueHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(last_error_text());
  return win::replace_by_rename(file.get(), from, to, win::system_rename_steps());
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

std::expected<void, ReplaceFailure> replace_file_atomically_detailed(const std::filesystem::path& path,
                                                                     std::string_view bytes, mode_t mode,
                                                                     const std::filesystem::path& tmp_name) {
  const auto failed = [](ReplaceFailure::Step step, std::string cause) {
    return std::unexpected(ReplaceFailure{step, std::move(cause)});
  };
  std::filesystem::path tmp = path.parent_path();
  if (tmp_name.empty()) {
    tmp /= utf8_path(
        temporary_file_name(path_utf8(path.filename()), static_cast<pid_t>(::GetCurrentProcessId())));
  } else {
    tmp /= tmp_name;
  }
  std::optional<win::OwnerOnlySecurity> security;
  if (owner_only(mode)) {
    auto made = win::OwnerOnlySecurity::for_current_user();
    if (!made) return failed(ReplaceFailure::Step::write_tmp, made.error());
    security = std::move(*made);
  }
  UniqueHandle file =
      open_for_writing(tmp, DELETE | (security ? WRITE_DAC : 0), security ? &*security : nullptr);
  // Nothing was created when the open failed, and whatever holds the name is not this save's.
  if (!file) return failed(ReplaceFailure::Step::write_tmp, last_error_text());
  // From here on the temporary file is this save's own. A partial one left behind would hold disk
  // space on a full disk, and the session's secrets after the user has signed out.
  const auto remove_tmp = [&] {
    file.reset();
    ::DeleteFileW(tmp.c_str());
  };
  // A leftover of a killed save under the same name kept the access list it was made with; the
  // list is set again before a byte of the new content is in it.
  Status written = security ? security->apply(file.get()) : ok();
  if (written) written = write_open_file(file, bytes, Flush::yes);
  if (!written) {
    remove_tmp();
    return failed(ReplaceFailure::Step::write_tmp, written.error());
  }
  if (auto renamed = win::replace_by_rename(file.get(), tmp, path, win::system_rename_steps()); !renamed) {
    remove_tmp();
    return failed(ReplaceFailure::Step::rename, renamed.error());
  }
  // The file is in place under its own name; only the handle is left to close.
  file.reset();
  return {};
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
  win::UniqueFindHandle search(
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
  if (!search) {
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
