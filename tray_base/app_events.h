// The application's events as a reader outside the process sees them: each event's name and the
// JSON payload built from the typed value that the parts inside the process hand each other
// through hooks (Tray::Parts). Inside the process nothing sends or parses these texts; this is
// the one place that defines them.
#pragma once

#include <string>
#include <string_view>

#include "tray_base/settings.h"
#include "tray_base/updater/update_flow.h"

namespace lumaro::app_events {

// An extra item of the tray's menu was chosen; the payload is its id as a JSON string.
inline constexpr std::string_view kTrayAction = "tray:action";
// "Check for Updates" was chosen; the payload is null.
inline constexpr std::string_view kCheckUpdates = "tray:check-updates";
// The menu toggled a setting; the payload is every setting as settings_to_json_value gives it.
inline constexpr std::string_view kSettingsChanged = "settings:changed";
// A check's status; the payload is {"detail": text or null, "status": its word}, in that order.
inline constexpr std::string_view kUpdaterStatus = "updater:status";

std::string tray_action_payload(std::string_view id);
std::string check_updates_payload();
std::string settings_changed_payload(const PersistedSettings& settings);
std::string updater_status_payload(const UpdateStatus& status);

}  // namespace lumaro::app_events
