#include "webapp_host/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace lumaro {

std::string system_file_name(std::string name) { return name; }

// O_EXCL never follows a link, so a dangling one counts as taken.
Result<bool> reserve_file_name(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return fail(errno_text(errno));
}

// The file itself holds the name, now the download's own.
void release_file_name(const std::filesystem::path&) {}

}  // namespace lumaro
