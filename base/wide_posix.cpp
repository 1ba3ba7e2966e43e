#include "base/wide.h"

namespace lumaro {

// File names on Linux are bytes, and the program's are UTF-8.
std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace lumaro
