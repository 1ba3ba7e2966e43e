// The label of the application's one window, which every part of the host finds it by: the parts
// reach the window through the application on each use and never keep it.
#pragma once

#include <string_view>

namespace lumaro {

inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace lumaro
