#include "webapp_host/page_scripts.h"

#include "page_scripts_js.h"

namespace lumaro {

const std::string_view FONT_FIX_SCRIPT = generated::font_fix_js;
const std::string_view TOOLBAR_HIDE_SCRIPT = generated::toolbar_hide_js;
const std::string_view WINDOW_CHROME_SCRIPT = generated::window_chrome_js;

}  // namespace lumaro
