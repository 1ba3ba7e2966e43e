// The three scripts the main web view runs in the provider's pages: at document creation and
// again on every page load. Each is one self-contained, idempotent function expression that starts
// with a line break. The sources live in webapp_host/scripts/; the build puts the fragments they
// share (style_element.js, toolbar_hide.css) into them and compiles them in.
#pragma once

#include <string_view>

namespace lumaro {

// Redefines the provider's font families as local system fonts. All frames.
extern const std::string_view FONT_FIX_SCRIPT;
// Shrinks the page's own toolbar to nothing and keeps it so while the page rebuilds. All frames.
extern const std::string_view TOOLBAR_HIDE_SCRIPT;
// Draws the window chrome (drag strip, refresh, minimise, maximise, close) across the top of the
// page, in the application's script world; a press on a button posts an application message that
// chrome_action.h reads. Main frame only.
extern const std::string_view WINDOW_CHROME_SCRIPT;

}  // namespace lumaro
