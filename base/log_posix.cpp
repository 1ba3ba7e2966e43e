#include "base/log.h"

#include <unistd.h>

#include <string>

namespace lumaro {

void log_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;  // nothing sensible to do when stderr is gone
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace lumaro
