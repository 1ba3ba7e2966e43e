#include "base/log.h"

#include <io.h>

#include <algorithm>
#include <climits>
#include <string>

namespace lumaro {

// The C library's descriptor 2 rather than the process's standard-error handle: a redirection of
// the descriptor (a test capturing the output) reaches it, and the text mode ends lines as Windows
// does.
void log_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const int n = ::_write(2, data, static_cast<unsigned>(std::min<size_t>(left, INT_MAX)));
    if (n <= 0) return;  // nothing sensible to do when stderr is gone
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace lumaro
