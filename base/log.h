// Diagnostics: single lines on standard error, each beginning with a bracketed area tag
// ("[cookies] ...", "[updater] ..."), with no level and no timestamp.
#pragma once

#include <string_view>

namespace lumaro {

// Writes `line` and a line break with one write, so lines from different threads never mix.
void log_line(std::string_view line);

}  // namespace lumaro
