#include "tray_base/updater/process.h"

namespace lumaro {

std::string last_line(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.remove_suffix(1);
  size_t start = output.find_last_of('\n');
  return std::string(start == std::string_view::npos ? output : output.substr(start + 1));
}

}  // namespace lumaro
