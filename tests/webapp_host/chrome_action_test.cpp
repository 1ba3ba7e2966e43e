/*
 * Pins down how window actions are recognised in two kinds of text, a parsed URL and a bare
 * message string, and how an action maps back to its name. The URL tables accept the reserved
 * prefix anywhere in the path, while the message table demands that the whole string be prefix
 * plus name. Both parsers report a non-match as an empty optional.
 */
#include "webapp_host/chrome_action.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

// The name is the whole, case-sensitive segment after the first prefix: "/close/extra" still gives
// close, but "/closed" and "//close" give nothing. Query and fragment count neither as a place for
// the prefix nor as part of the name, so "maximize?a=close#refresh" is maximize.
TEST(ParseChromeAction, ReadsTheNameAfterTheReservedPrefix) {
  using enum ChromeAction;
  struct Case {
    const char* url;
    std::optional<ChromeAction> expected;
  } cases[] = {
      {"https://www.tandor.com/__lumaro_win_chrome__/refresh", refresh},
      {"https://www.tandor.com/__lumaro_win_chrome__/minimize", minimize},
      {"https://www.tandor.com/__lumaro_win_chrome__/maximize", maximize},
      {"https://www.tandor.com/__lumaro_win_chrome__/close", close},
      {"https://www.tandor.com/__lumaro_win_chrome__/close/extra", close},
      {"https://www.tandor.com/calendar/week/__lumaro_win_chrome__/minimize", minimize},
      {"https://www.tandor.com/__lumaro_win_chrome__/maximize?a=close#refresh", maximize},
      {"https://x.test/__lumaro_win_chrome__/refresh/__lumaro_win_chrome__/close", refresh},
      {"https://www.tandor.com/__lumaro_win_chrome__/Close", std::nullopt},
      {"https://www.tandor.com/__lumaro_win_chrome__/drag", std::nullopt},
      {"https://www.tandor.com/__lumaro_win_chrome__/closed", std::nullopt},
      {"https://www.tandor.com/__lumaro_win_chrome__/", std::nullopt},
      {"https://www.tandor.com/__lumaro_win_chrome__//close", std::nullopt},
      {"https://www.tandor.com/__lumaro_win_chrome__close", std::nullopt},
      {"https://www.tandor.com/__LUMARO_WIN_CHROME__/close", std::nullopt},
      {"https://www.tandor.com/calendar?next=/__lumaro_win_chrome__/close", std::nullopt},
      {"https://www.tandor.com/calendar#/__lumaro_win_chrome__/close", std::nullopt},
      {"https://www.tandor.com/calendar", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    // A fatal assertion is needed because the next line dereferences the result; a failed parse
    // ends the test here, skipping later rows.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(parse_chrome_action(*url), c.expected) << c.url;
  }
}

// Unlike the URL form, a trailing slash, a missing leading slash or a full URL around the prefix
// is rejected.
TEST(ParseChromeMessage, TakesExactlyThePrefixAndAName) {
  using enum ChromeAction;
  struct Case {
    const char* message;
    std::optional<ChromeAction> expected;
  } cases[] = {
      {"/__lumaro_win_chrome__/refresh", refresh},
      {"/__lumaro_win_chrome__/minimize", minimize},
      {"/__lumaro_win_chrome__/maximize", maximize},
      {"/__lumaro_win_chrome__/close", close},
      {"/__lumaro_win_chrome__/close/", std::nullopt},
      {"/__lumaro_win_chrome__/Close", std::nullopt},
      {"/__lumaro_win_chrome__/", std::nullopt},
      {"__lumaro_win_chrome__/close", std::nullopt},
      {"https://www.tandor.com/__lumaro_win_chrome__/close", std::nullopt},
      {"close", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chrome_message(c.message), c.expected) << c.message;
}

// These strings match the lower-case names the parsing tables accept, so changing one means
// changing both directions.
TEST(ChromeActionName, NamesAreTheProtocolNames) {
  EXPECT_EQ(chrome_action_name(ChromeAction::refresh), "refresh");
  EXPECT_EQ(chrome_action_name(ChromeAction::minimize), "minimize");
  EXPECT_EQ(chrome_action_name(ChromeAction::maximize), "maximize");
  EXPECT_EQ(chrome_action_name(ChromeAction::close), "close");
}

}  // namespace
}  // namespace lumaro
