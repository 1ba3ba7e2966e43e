/*
 * Builds the JSON texts of the events' payloads in functions without shared state, quoting plain
 * text through json_quote and leaving the settings to their own serializer.
 */
#include "tray_base/app_events.h"

#include "base/json.h"

namespace lumaro::app_events {

std::string tray_action_payload(std::string_view id) { return json_quote(id); }

std::string check_updates_payload() { return "null"; }

std::string settings_changed_payload(const PersistedSettings& settings) {
  return settings_to_json_value(settings).dump();
}

std::string updater_status_payload(const UpdateStatus& status) {
  // Written by hand: the page reads "detail" before "status".
  std::string payload = "{\"detail\":";
  // A missing detail becomes a bare null, while an empty one becomes a quoted empty string.
  payload += status.detail ? json_quote(*status.detail) : "null";
  payload += ",\"status\":";
  payload += json_quote(update_status_name(status.kind));
  payload += "}";
  return payload;
}

}  // namespace lumaro::app_events
