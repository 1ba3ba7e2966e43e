// The user's answers to the provider's requests for the camera and the microphone, one per host,
// kept in settings.json beside the window settings under "mediaPermissions":
//   "mediaPermissions": {"www.tandor.com": "allow"}
// Deleting an entry, or the key, makes the application ask again. `MediaPermissions` is the host's
// part that answers the web view's permission requests with them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/settings.h"
#include "tray_base/tray_state.h"
#include "webapp_host/provider.h"

namespace lumaro {

inline constexpr std::string_view kMediaPermissionsKey = "mediaPermissions";

// The remembered answer for `host`: true allows, false denies, nothing when the user was never
// asked (or the stored value is not one of "allow" and "deny").
std::optional<bool> remembered_media_answer(const PersistedSettings& settings, std::string_view host);

// Remembers the answer for `host`. A stored value that is not an object is replaced by one.
void remember_media_answer(PersistedSettings& settings, std::string_view host, bool allow);

// The main web view's permission requests. Notifications and screen sharing (whose picker is the
// desktop's) are the provider's pages' for the asking; the camera and microphone once the user
// allowed them for the page's host, asked once per host and remembered. Everything else, and every
// other site, is denied.
//
// Threads: UI thread only, asserted in checked builds. An answer the user gives later finds the
// object gone once the host has ended, and the requests waiting for it are then denied as they are
// dropped.
class MediaPermissions : public std::enable_shared_from_this<MediaPermissions> {
 public:
  MediaPermissions(shell::App& app, Provider provider, std::string display_name,
                   std::shared_ptr<TrayBaseState> tray_state);

  MediaPermissions(const MediaPermissions&) = delete;
  MediaPermissions& operator=(const MediaPermissions&) = delete;

  void on_permission(shell::PermissionRequest request);

 private:
  // The user answered the question about `host` (nothing: closed without a choice).
  void on_answer(const std::string& host, std::optional<bool> allow);

  shell::App& app_;
  Provider provider_;
  std::string display_name_;
  std::shared_ptr<TrayBaseState> tray_state_;
  // The answers waiting for the question about the camera and microphone, by host.
  std::map<std::string, std::vector<std::function<void(bool)>>> questions_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
