/*
 * Rebuilds, piece by piece, the style sheets carried by the page scripts and checks that each
 * script holds its sheet character for character. The builders feed one another: important()
 * formats forced declarations, toolbar_style_text() uses it, and chrome_style_text() begins with
 * the whole toolbar sheet, so a toolbar change has to reach two scripts. The tests search the
 * script constants for these texts, check the function wrapper, and compare the bar's height,
 * button width and button count with the host's constants. Spacing and rule order count, so a
 * sheet and its builder have to change together.
 */
#include "webapp_host/page_scripts.h"

#include <gtest/gtest.h>

#include <string>

#include "webapp_host/chrome_action.h"

namespace lumaro {
namespace {

// Each row becomes one @font-face rule that gives a family name two local fonts, tried in order:
// "SF Pro" yields @font-face { font-family: "SF Pro"; src: local("Segoe UI"), local("Arial"); }.
// The rules are joined without a separator in row order, so moving a row changes the expected
// text.
std::string font_style_text() {
  struct Face {
    const char* family;
    const char* first;
    const char* second;
  } faces[] = {
      {"-tandor-system", "Segoe UI", "Arial"},
      {"BlinkMacSystemFont", "Segoe UI", "Arial"},
      {"SF Pro Text", "Segoe UI", "Arial"},
      {"SF Pro Display", "Segoe UI", "Arial"},
      {"SF Pro", "Segoe UI", "Arial"},
      {"SFNS Text", "Segoe UI", "Arial"},
      {"SFNSDisplay", "Segoe UI", "Arial"},
      {".SF NS Text", "Segoe UI", "Arial"},
      {".SF NS Display", "Segoe UI", "Arial"},
      {"Helvetica Neue", "Segoe UI", "Arial"},
      {"Tandor Color Emoji", "Segoe UI Emoji", "Segoe UI Symbol"},
  };
  std::string text;
  for (const auto& face : faces) {
    text += std::string("@font-face { font-family: \"") + face.family + "\"; src: local(\"" + face.first +
            "\"), local(\"" + face.second + "\"); }";
  }
  text +=
      "html, body, p, span, div, li, td, th, input, textarea, [contenteditable], .ck-content, "
      ".ProseMirror { font-family: \"Segoe UI\", \"Helvetica Neue\", Arial, sans-serif !important; }";
  return text;
}

// Puts a space before each declaration and the priority after it: {"top: 0", "left: 0"} gives "
// top: 0 !important; left: 0 !important;". Callers therefore add no space after the opening brace
// and close with " }" themselves.
std::string important(std::initializer_list<const char*> declarations) {
  std::string text;
  for (const char* declaration : declarations) text += std::string(" ") + declaration + " !important;";
  return text;
}

// Absolute positioning takes the toolbar out of the layout, and pointer-events: none lets clicks
// through to what lies beneath. The last selector matches by substring, so longer class names
// containing hostos-toolbar are covered too.
std::string toolbar_style_text() {
  return ".hostos-toolbar-view, header.hostos-toolbar.app, header.hostos-toolbar, .cw-toolbar, "
         "header.hostos-toolbar .toolbar-view, .hostos-toolbar-view .toolbar-view, "
         "[class*=\"hostos-toolbar\"] {" +
         important({"position: absolute", "top: 0", "left: 0", "width: 100%", "height: 0", "min-height: 0",
                    "max-height: 0", "margin: 0", "padding: 0", "border: 0", "opacity: 0",
                    "visibility: hidden", "pointer-events: none", "z-index: -1"}) +
         " }";
}

std::string chrome_style_text() {
  const std::string bar = "#lumaro-win-chrome";
  const std::string cls = " .lumaro-win-chrome";
  const std::string light = "@media (prefers-color-scheme: light) { ";
  std::string text = toolbar_style_text();
  text += "html { --lumaro-win-chrome-h: 28px;" + important({"height: 100%", "overflow: hidden"}) + " }";
  // The transparent border reserves the bar's 28px within the body's height, because border-box
  // counts borders in. The transform makes body the containing block for fixed descendants, so
  // page elements fixed at top: 0 start below the bar rather than under it.
  text += "body {" +
          important({"height: 100%", "max-height: 100%", "margin: 0",
                     "border-top: var(--lumaro-win-chrome-h) solid transparent", "box-sizing: border-box",
                     "transform: translateZ(0)", "overflow: hidden"}) +
          " }";
  text += "body > * {" + important({"max-height: 100%", "box-sizing: border-box"}) + " }";
  // 100vh includes the strip under the bar, so such elements would overflow; in a 900px viewport
  // the cap is 900 - 28 = 872px.
  text += "[style*=\"100vh\"] {" + important({"max-height: calc(100vh - var(--lumaro-win-chrome-h))"}) + " }";
  text +=
      bar +
      " { position: fixed; top: 0; left: 0; right: 0; height: var(--lumaro-win-chrome-h); "
      "z-index: 2147483646; display: flex; align-items: stretch; justify-content: flex-end; "
      "box-sizing: border-box; pointer-events: none; background: #121212; color: #b3b3b3; "
      "border-bottom: 1px solid rgba(255,255,255,0.08); font-family: \"Segoe UI\", system-ui, sans-serif; }";
  text += bar + cls +
          "-drag { flex: 1 1 auto; min-width: 0; pointer-events: auto; -webkit-app-region: drag; "
          "app-region: drag; }";
  text += bar + cls +
          "-controls { display: flex; align-items: stretch; flex: 0 0 auto; height: 100%; "
          "pointer-events: auto; -webkit-app-region: no-drag; app-region: no-drag; }";
  // A media query adds no specificity, so this must follow the dark rule with the same selector to
  // win.
  text += light + bar + " { background: #f5f5f7; color: #6e6e73; border-bottom-color: rgba(0,0,0,0.08); } }";
  text += bar + cls +
          "-btn { width: 46px; border: 0; background: transparent; color: inherit; cursor: default; "
          "display: inline-flex; align-items: center; justify-content: center; padding: 0; "
          "-webkit-app-region: no-drag; app-region: no-drag; }";
  text += bar + cls + "-btn--refresh svg { width: 12px; height: 12px; }";
  text += bar + cls + "-btn:hover { background: rgba(255,255,255,0.08); color: #fff; }";
  text += light + bar + cls + "-btn:hover { background: rgba(0,0,0,0.06); color: #1d1d1f; } }";
  // Has the same specificity as the two general hover rules, so it must come after them for the
  // close button to turn red in both colour schemes.
  text += bar + cls + "-btn--close:hover { background: #e5484d; color: #fff; }";
  // The refresh icon keeps its 12px although this 10px rule comes later, because its selector has
  // an extra class.
  text += bar + " svg { display: block; pointer-events: none; width: 10px; height: 10px; }";
  return text;
}

// The style text appears in the script as one single-quoted literal.
std::string as_literal(const std::string& style) { return "'" + style + "'"; }

TEST(PageScripts, EachIsOneImmediatelyInvokedFunctionStartingWithALineBreak) {
  struct Case {
    const char* name;
    std::string_view script;
  } cases[] = {
      {"FONT_FIX_SCRIPT", FONT_FIX_SCRIPT},
      {"TOOLBAR_HIDE_SCRIPT", TOOLBAR_HIDE_SCRIPT},
      {"WINDOW_CHROME_SCRIPT", WINDOW_CHROME_SCRIPT},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.script.starts_with("\n(function () {\n")) << c.name;
    EXPECT_TRUE(c.script.ends_with("\n})();\n")) << c.name;
  }
}

// The search includes the surrounding quotes, so a rule added at either end of a script's sheet
// fails as well. The builders emit no single quote, which would end the literal early.
TEST(PageScripts, CarryTheExactStyleTexts) {
  EXPECT_NE(FONT_FIX_SCRIPT.find(as_literal(font_style_text())), std::string_view::npos)
      << "expected: " << font_style_text();
  EXPECT_NE(TOOLBAR_HIDE_SCRIPT.find(as_literal(toolbar_style_text())), std::string_view::npos)
      << "expected: " << toolbar_style_text();
  EXPECT_NE(WINDOW_CHROME_SCRIPT.find(as_literal(chrome_style_text())), std::string_view::npos)
      << "expected: " << chrome_style_text();
}

// The window moves by the strip the host describes to the shell, and the page draws the bar with
// its own stylesheet: both must tell the same geometry, or presses on the buttons would move the
// window.
TEST(PageScriptsTest, ChromeBarGeometryMatchesWhatTheHostGivesTheShell) {
  const std::string script(WINDOW_CHROME_SCRIPT);
  // The sheet writes whole pixels, so the double is cut to an int first: 46.0 becomes "46px",
  // where std::to_string on the double would give "46.000000px".
  auto px = [](double value) { return std::to_string(static_cast<int>(value)) + "px"; };
  EXPECT_NE(script.find("--lumaro-win-chrome-h: " + px(kChromeBarHeight) + ";"), std::string::npos);
  EXPECT_NE(script.find(".lumaro-win-chrome-btn { width: " + px(kChromeButtonWidth) + ";"),
            std::string::npos);
  int buttons = 0;
  // Counts button entries by their opening text; resuming at at + 1 keeps the same match from
  // being found again.
  for (size_t at = script.find("{ action: '"); at != std::string::npos;
       at = script.find("{ action: '", at + 1)) {
    ++buttons;
  }
  EXPECT_EQ(buttons, kChromeButtonCount);
}

}  // namespace
}  // namespace lumaro
