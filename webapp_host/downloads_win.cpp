#include "webapp_host/downloads.h"

#include <windows.h>

#include <mutex>
#include <set>

#include "base/wide.h"

namespace lumaro {
namespace {

// The names handed to downloads still in progress. WebView2 takes only a destination that does not
// exist yet (ICoreWebView2DownloadStartingEventArgs::put_ResultFilePath), so a name cannot be
// reserved by creating its file; it is held here instead, until the download ends.
struct Reservations {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

Reservations& reservations() {
  static Reservations held;
  return held;
}

}  // namespace

std::string system_file_name(std::string name) { return windows_file_name(name); }

// Free: no entry of that name exists, a link or a folder included, and no download holds it.
Result<bool> reserve_file_name(const std::filesystem::path& path) {
  Reservations& held = reservations();
  std::lock_guard lock(held.mutex);
  if (held.paths.contains(path)) return false;
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = ::GetLastError();
  if (error != ERROR_FILE_NOT_FOUND) return fail(windows_error_text(error));
  held.paths.insert(path);
  return true;
}

void release_file_name(const std::filesystem::path& path) {
  Reservations& held = reservations();
  std::lock_guard lock(held.mutex);
  held.paths.erase(path);
}

}  // namespace lumaro
