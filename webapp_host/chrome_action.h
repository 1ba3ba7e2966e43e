// The window chrome drawn by the page has no channel to native code: a button press navigates to
// "/__lumaro_win_chrome__/{action}" on the page's own origin, and the navigation callbacks read the
// action from that address and cancel the navigation.
#pragma once

#include <optional>
#include <string_view>

#include "base/url.h"

namespace lumaro {

inline constexpr std::string_view kChromeActionPrefix = "/__lumaro_win_chrome__/";

enum class ChromeAction { refresh, minimize, maximize, close };

// The bar the window-chrome script draws across the top of every page, in CSS pixels: this tall,
// with its buttons this wide at the right end. The rest of the bar is the strip that moves the
// window. The script's stylesheet uses the same figures.
inline constexpr double kChromeBarHeight = 28.0;
inline constexpr double kChromeButtonWidth = 46.0;
inline constexpr int kChromeButtonCount = 4;

// "refresh", "minimize", "maximize" or "close".
std::string_view chrome_action_name(ChromeAction action);

// The action named after the first occurrence of the reserved prefix anywhere in the URL's path
// (query and fragment are not looked at). Names match exactly and case-sensitively; any other
// name means no action, and the navigation is an ordinary one.
std::optional<ChromeAction> parse_chrome_action(const Url& url);

}  // namespace lumaro
