/*
 * Pins the event names and the exact JSON text of their payloads, comparing whole strings so that
 * a change in key order, spacing or escaping fails here.
 */
#include "tray_base/app_events.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(AppEventsTest, NamesAndPayloadsAreWhatOutsideReadersExpect) {
  EXPECT_EQ(app_events::kTrayAction, "tray:action");
  EXPECT_EQ(app_events::kCheckUpdates, "tray:check-updates");
  EXPECT_EQ(app_events::kSettingsChanged, "settings:changed");
  EXPECT_EQ(app_events::kUpdaterStatus, "updater:status");

  EXPECT_EQ(app_events::tray_action_payload("refresh"), R"("refresh")");
  // The colon passes through unchanged, while each inner quote gains a backslash inside the outer
  // pair.
  EXPECT_EQ(app_events::tray_action_payload("a:b \"c\""), R"("a:b \"c\"")");
  // An event with nothing to carry still has a JSON value as its payload, not an empty string.
  EXPECT_EQ(app_events::check_updates_payload(), "null");
  // The object itself is settings_to_json_value's, tested with the settings.
  EXPECT_EQ(app_events::settings_changed_payload(PersistedSettings{.start_minimised = true}),
            R"({"alwaysOnTop":false,"opacity":1.0,"startMinimised":true})");
}

TEST(AppEventsTest, UpdaterStatusPutsTheDetailFirstAndEscapesIt) {
  using Kind = UpdateStatus::Kind;
  // In the error case the input holds a real line break and one backslash; the raw string expects
  // them as the two characters \n and a doubled backslash.
  struct Case {
    UpdateStatus status;
    const char* payload;
  } cases[] = {
      {{Kind::checking, std::nullopt}, R"({"detail":null,"status":"checking"})"},
      {{Kind::available, "2.1.0"}, R"({"detail":"2.1.0","status":"available"})"},
      {{Kind::uptodate, "2.0.7"}, R"({"detail":"2.0.7","status":"uptodate"})"},
      {{Kind::error, "GET \"x\": line\nbreak \\ done"},
       R"({"detail":"GET \"x\": line\nbreak \\ done","status":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_events::updater_status_payload(c.status), c.payload);
}

}  // namespace
}  // namespace lumaro
