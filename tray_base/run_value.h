// The text of launch at login on Windows: where the Run value and the user's StartupApproved
// switch live, and what they hold. The registry itself is in launch_at_login_win.cpp; this part
// calls nothing of Windows, so the Linux tests compile it too (never the Linux program).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumaro {

// The key under HKEY_CURRENT_USER whose values the shell starts at the user's logon.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Where Settings › Apps › Startup and Task Manager keep the user's on and off of each Run value: a
// binary value of the same name under HKCU.
inline constexpr std::string_view kStartupApprovedRunKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Whether a StartupApproved entry lets Windows start its Run value: none (empty) does, and so does
// one whose first byte is even (0x02, 0x06); an odd one (0x03, 0x07) is the user's "off".
bool startup_approved_allows(std::span<const unsigned char> data);

// The Run value's data: the program path in double quotes, no arguments, so that a path with
// spaces is not cut at the first one. Errors: "run value: {cause}" for an empty path, a control
// character or a double quote in it, or text that is not UTF-8.
Result<std::string> run_value_data(std::string_view executable);

}  // namespace lumaro
