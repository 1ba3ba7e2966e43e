#include "webapp_host/downloads.h"

#include <windows.h>

#include "base/wide.h"

namespace lumaro {

std::string system_file_name(std::string name) { return windows_file_name(name); }

// CREATE_NEW fails on any existing entry, a link included (a link is never followed for it).
Result<bool> reserve_file_name(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
  return fail(windows_error_text(error));
}

}  // namespace lumaro
