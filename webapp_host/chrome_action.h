// The window chrome is drawn by a script in the application's own script world, which the page
// cannot reach: a press on one of its buttons posts "/__lumaro_win_chrome__/{action}" as an
// application message. Navigations to that reserved path are still refused, from any frame or
// window, but never act: a page, a frame or a pop-up could make those up.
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

// The action of an application message: exactly the reserved prefix and an action name.
std::optional<ChromeAction> parse_chrome_message(std::string_view message);

}  // namespace lumaro
