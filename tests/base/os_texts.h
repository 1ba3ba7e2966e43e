// The operating system's words for the errors the file tests provoke, and the process id the
// temporary names carry.
#pragma once

#include <sys/types.h>

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/wide.h"
#else
#include <unistd.h>
#endif

namespace lumaro::testing {

#ifdef _WIN32
inline const std::string kNoSuchFile = windows_error_text(ERROR_FILE_NOT_FOUND);
inline const std::string kNotAFolder = windows_error_text(ERROR_DIRECTORY);
inline pid_t current_process_id() { return static_cast<pid_t>(::GetCurrentProcessId()); }
#else
inline const std::string kNoSuchFile = "No such file or directory";
inline const std::string kNotAFolder = "Not a directory";
inline pid_t current_process_id() { return ::getpid(); }
#endif

}  // namespace lumaro::testing
