// A Windows command line from an argument vector, as the C runtime of the started program splits it
// back. The Windows process runner and the NSIS installer's arguments use it; it is plain text, so
// the Linux tests compile it too (never the Linux program).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// One argument as the C runtime of a Windows program reads it back from its command line: as it is
// when it has no space, tab, line break or double quote and is not empty; otherwise in double
// quotes, with each double quote behind a backslash and the backslashes before a quote (or before
// the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);
// The arguments quoted so and joined with single spaces: a command line for CreateProcess.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace lumaro
