/*
 * Checks the rules that classify addresses by host, using a test provider, and the fixed tray
 * settings of the web application. Both address tests run a table of parsed addresses through one
 * function and print the failing address.
 */
#include "webapp_host/provider_hosts.h"

#include <gtest/gtest.h>

#include "tests/webapp_host/test_provider.h"

namespace lumaro {
namespace {

using testing::url;

// The whole host has to match, ignoring case: an extra label in front (x.signin.tandorid.com), the
// bare parent domain, or a listed host used as the prefix of a longer one are all refused.
TEST(IsSignInHost, MatchesTheSixHostsExactlyInAnyCase) {
  const Provider provider = testing::test_provider();
  struct Case {
    const char* url;
    bool expected;
  } cases[] = {
      {"https://signin.tandorid.com/auth?x=1", true},
      {"https://AUTH.TandorID.com.cn/", true},
      {"https://account.tandorid.com.cn", true},
      {"https://x.signin.tandorid.com/", false},
      {"https://tandorid.com/", false},
      {"https://signin.tandorid.com.evil.test/", false},
      {"https://www.tandor.com/calendar", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sign_in_host(provider, url(c.url)), c.expected) << c.url;
  }
}

TEST(LandsOnCalendarRoot, OnlyTheBareRegionalRootWhileTheBaseHasAPath) {
  const Provider provider = testing::test_provider();
  struct Case {
    const char* target;
    const char* base;
    bool expected;
  } cases[] = {
      {"https://www.tandor.com.cn/", "https://www.tandor.com/calendar", true},
      {"https://tandor.com.cn", "https://www.tandor.com/calendar", true},
      {"https://WWW.Tandor.com//", "https://www.tandor.com/calendar/", true},
      {"https://www.tandor.com/?from=signin", "https://www.tandor.com/calendar", true},
      {"https://www.tandor.com.cn/", "https://www.tandor.com/", false},
      {"https://www.tandor.com.cn/", "https://www.tandor.com", false},
      {"https://www.tandor.com/calendar", "https://www.tandor.com/calendar", false},
      {"https://signin.tandorid.com/", "https://www.tandor.com/calendar", false},
      {"https://calendar.tandor.com/", "https://www.tandor.com/calendar", false},
      {"https://www.tandor.com/", "https://example.com/calendar", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lands_on_calendar_root(provider, url(c.target), url(c.base)), c.expected)
        << c.target << " with base " << c.base;
  }
}

TEST(WebappTrayConfig, RefreshAndSignOutItemsFullOpacityNoHideOrOnTopItem) {
  const TrayBaseConfig config = webapp_tray_config("Lumaro Calendar");
  EXPECT_EQ(config.app_name, "Lumaro Calendar");
  EXPECT_EQ(config.settings_file_name, "settings.json");
  EXPECT_EQ(config.extra_items,
            (std::vector<ExtraMenuItem>{{"refresh", "Refresh"}, {"sign-out", "Sign Out"}}));
  EXPECT_EQ(config.main_window_label, "main");
  ASSERT_EQ(config.defaults.size(), 1u);
  ASSERT_TRUE(config.defaults.contains("opacity"));
  // The type is checked apart from the value because get<double>() would also convert an integer
  // 1.
  EXPECT_TRUE(config.defaults.at("opacity").is_number_float());
  EXPECT_EQ(config.defaults.at("opacity").get<double>(), 1.0);
  EXPECT_FALSE(config.include_hide_item);
  EXPECT_FALSE(config.include_always_on_top_item);
  EXPECT_TRUE(config.show_on_start);
}

}  // namespace
}  // namespace lumaro
