// The tray icon "main-tray" and its menu: what the menu holds, what each item does, the click on
// the icon, and the application's orderly quit. What the menu and the update checks tell the host
// arrives through the typed hooks of Tray::Parts (an extra item's id, "Check for Updates", the
// toggled settings, an UpdateStatus); their texts for outside readers are in app_events.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/tray_state.h"
#include "tray_base/updater/update_flow.h"
#include "tray_base/window_behaviour.h"

namespace lumaro {

inline constexpr std::string_view kTrayId = "main-tray";

// Starts named threads as workers the application owns.
SpawnFn spawn_through(std::shared_ptr<shell::AppProxy> proxy);

// The menu for the state's settings and items, top to bottom. `version` is printed in its
// semantic-version form. `starts_at_login`, when known, is whether the system will start the
// program at login: "Start Minimised" is checked only when it will.
shell::TrayMenu build_tray_menu(TrayBaseState& state, std::string_view version,
                                std::optional<bool> starts_at_login = std::nullopt);

// Threads: every method runs on the UI thread, and asserts it in checked builds
// (shell/sequence_checker.h).
class Tray : public std::enable_shared_from_this<Tray> {
 public:
  struct Parts {
    std::shared_ptr<TrayBaseState> state;
    std::shared_ptr<QuitFlag> quit;
    std::shared_ptr<WindowBehaviour> window;
    std::shared_ptr<shell::AppProxy> proxy;
    std::string version;
    // Switches the start at login on or off; errors are dropped. Empty: nothing to switch.
    std::function<Status(bool on)> launch_at_login;
    // Whether the system will start the program at login, where the user can turn that off
    // outside the program (Windows). Empty, or an error: the setting alone says it.
    std::function<Result<bool>()> launch_at_login_state;
    // The update checks; nothing when this build makes none.
    std::optional<UpdateSetup> updates;
    std::chrono::milliseconds before_quit_limit = kBeforeQuitLimit;

    // What the tray tells the host, on the UI thread; an empty hook is nobody listening.
    // An extra item was chosen: its id, the menu id without the leading "extra:".
    std::function<void(std::string_view id)> on_extra_item;
    // "Check for Updates" was chosen, whether or not a check can run.
    std::function<void()> on_check_updates;
    // The menu toggled a setting: every setting as it is now.
    std::function<void(const PersistedSettings& settings)> on_settings_changed;
    // Every update check's status, posted from the check's thread.
    std::function<void(const UpdateStatus& status)> on_update_status;
  };

  explicit Tray(Parts parts);

  // Creates the icon with the menu and the given tooltip (else the application's name), then
  // starts the background update checks. Errors: the icon's.
  // The update flow reaches the desktop through this tray: its boxes and statuses are posted to the
  // UI thread, its offer is a notification whose "Install" starts a manual check, and its restart
  // is the tray's own Quit with the entry point told to start the new program afterwards.
  Status create_tray(shell::App& app, std::optional<std::string> tooltip);
  // Installs a freshly built menu; without the icon the menu is dropped.
  Status refresh_tray_menu(shell::App& app);
  void handle_menu_event(shell::App& app, std::string_view id);
  void handle_tray_icon_event(shell::TrayIconEvent event);
  // Sets the quit flag and hands the rest to the "quit" thread: the host's before-quit hook
  // (bounded), then on the UI thread the main window goes, the icon hides and the application
  // exits with 0. The UI thread never waits for the hook.
  void quit_application();
  // Switches the start at login to follow the "Start Minimised" setting.
  void sync_launch_at_login();

 private:
  void tell_settings_changed();
  // "Start Minimised" as the menu shows it: the setting, unless the system will not start the
  // program at login.
  bool start_minimised_shown() const;
  std::optional<bool> starts_at_login() const;

  Parts parts_;
  std::shared_ptr<const UpdateContext> updates_;  // made by create_tray
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
