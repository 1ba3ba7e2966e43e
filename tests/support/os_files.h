// What the tests of tray_base/ and webapp_host/ read from the operating system: its words for the
// file errors they provoke, the permission bits where files have them, a file's identity, and the
// name of the running thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <pthread.h>
#include <sys/stat.h>
#endif

#include "tests/base/os_texts.h"
#include "tests/support/files.h"

namespace lumaro::testing {

// Reading a folder as a file says so on both systems (base/ asks before it opens).
inline const std::string kIsAFolder = "Is a directory";
#ifdef _WIN32
// Writing or renaming onto a folder: Windows says only "Access is denied".
inline const std::string kFolderInTheWay = windows_error_text(ERROR_ACCESS_DENIED);
#else
inline const std::string kFolderInTheWay = "Is a directory";
#endif

// Expects `path` to have the permission bits `mode`. Windows files have none: there the files are
// private because they live in the user's own folder, and nothing is checked.
inline void expect_mode(const std::filesystem::path& path, unsigned mode) {
#ifdef _WIN32
  (void)path;
  (void)mode;
#else
  EXPECT_EQ(mode_of(path), mode) << path;
#endif
}

// What tells one file from another that took its name (the inode, on Windows the file index); 0
// when the file cannot be opened.
inline std::uint64_t file_identity(const std::filesystem::path& path) {
#ifdef _WIN32
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  return known ? (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow : 0;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
#endif
}

// The running thread's name: its description on Windows (where a debugger reads it), the first 15
// bytes Linux keeps otherwise.
inline std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return {};
  wchar_t* description = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &description)) || description == nullptr) return {};
  std::string name = narrow(description);
  ::LocalFree(description);
  return name;
#else
  char buffer[16] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
#endif
}

}  // namespace lumaro::testing
