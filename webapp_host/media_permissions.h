// The user's answers to the provider's requests for the camera and the microphone, one per host,
// kept in settings.json beside the window settings under "mediaPermissions":
//   "mediaPermissions": {"www.tandor.com": "allow"}
// Deleting an entry, or the key, makes the application ask again.
#pragma once

#include <optional>
#include <string_view>

#include "tray_base/settings.h"

namespace lumaro {

inline constexpr std::string_view kMediaPermissionsKey = "mediaPermissions";

// The remembered answer for `host`: true allows, false denies, nothing when the user was never
// asked (or the stored value is not one of "allow" and "deny").
std::optional<bool> remembered_media_answer(const PersistedSettings& settings, std::string_view host);

// Remembers the answer for `host`. A stored value that is not an object is replaced by one.
void remember_media_answer(PersistedSettings& settings, std::string_view host, bool allow);

}  // namespace lumaro
