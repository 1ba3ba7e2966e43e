/*
 * Feeds the updater section built into the app through the settings parser, so a section that no
 * longer parses, or points elsewhere, fails a test.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include "tray_base/updater/updater_settings.h"

namespace lumaro {
namespace {

TEST(AppConfig, TheShippedUpdaterSectionIsValid) {
  auto settings = parse_updater_settings(app_config().updater_section_json);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  // Fatal, because the next two checks index element 0.
  ASSERT_EQ(settings->endpoints.size(), 1u);
  EXPECT_TRUE(settings->endpoints[0].starts_with("https://"));
  EXPECT_TRUE(settings->endpoints[0].ends_with("releases/latest/download/latest.json"));
  EXPECT_EQ(settings->pubkey.size(), 152u);
  EXPECT_EQ(settings->install_mode, InstallMode::passive);
}

}  // namespace
}  // namespace lumaro
