// The update flow around the updater: when a check runs, what the user is told (information
// boxes, only for checks the user asked for), what the page is told ("updater:status", for every
// check), what goes to standard error, and how the application prepares to be replaced.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tray_base/tray_state.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/updater.h"
#include "tray_base/updater/updater_settings.h"

namespace lumaro {

// What the flow asks of the desktop shell. Implementations must be callable from any thread.
class UpdateShell {
 public:
  virtual ~UpdateShell() = default;
  // Shows an information box with a single OK button and no owner window, on the UI thread, and
  // returns without waiting for it to be dismissed. A failure to post is ignored.
  virtual void show_info_dialog(const std::string& title, const std::string& text) = 0;
  // Emits an application event to every page and listener. A failure is ignored.
  virtual void emit_event(const std::string& name, const std::string& payload_json) = 0;
  // Restarts the application as it was launched; returns only when that fails.
  virtual Status restart(const LaunchInfo& launch) { return restart_process(launch); }
};

// Makes the updater for one check; its transfers end when `stop` is requested.
using UpdaterFactory = std::function<Result<std::unique_ptr<UpdaterOps>>(std::stop_token stop)>;

// Everything one check needs; shared by the background thread and the manual checks.
struct UpdateContext {
  std::shared_ptr<UpdateShell> shell;    // required
  std::shared_ptr<TrayBaseState> state;  // may be null: the product name is used then
  std::shared_ptr<QuitFlag> quit_flag;
  std::string product_name;
  std::string running_version;
  bool is_release_build = true;  // development builds report a newer release but never download it
  UpdaterFactory make_updater;
  std::function<void(std::string_view)> log;  // one diagnostic line; standard error when empty
  std::chrono::milliseconds before_quit_limit = kBeforeQuitLimit;
  LaunchInfo launch;  // what a restart after an install starts again
  // Starts the before-quit hook's thread as one the application owns; detached when empty.
  SpawnFn spawn;
  // Requested when the application shuts down: transfers end, no install begins, and a check that
  // ends this way is only logged.
  std::stop_token stop;
};

// The program being updated, as the executable describes it.
struct UpdaterBuild {
  std::string product_name;
  std::string version;         // semantic version text, e.g. "2.0.7"
  std::string installer_kind;  // "deb", "nsis", "msi" or empty
  bool release_build = true;
};

// The context of this application: the updater from `settings` with the build's version, installer
// kind and release switch. `launch` must be made before any install replaces the program file (see
// make_launch_info). `stop` is the application's shutdown.
UpdateContext make_update_context(std::shared_ptr<UpdateShell> shell, std::shared_ptr<TrayBaseState> state,
                                  std::shared_ptr<QuitFlag> quit_flag, const UpdaterSettings& settings,
                                  UpdaterBuild build, LaunchInfo launch, std::stop_token stop);

inline constexpr std::chrono::seconds update_check_interval{86400};

// Asks the shell for an information box; does not wait for it.
void show_update_dialog(UpdateShell& shell, const std::string& title, const std::string& text);

// Emits "updater:status" with {"detail": ..., "status": ...} in that key order.
void emit_update_status(UpdateShell& shell, std::string_view status, std::optional<std::string_view> detail);

// Runs one check to its end. `interactive` is true for a check the user started from the tray:
// only then are boxes shown and "checking" sent.
void check_for_updates(const UpdateContext& context, bool interactive);

// The background loop: a check at once, then one after every pause. `sleep` waits one pause and
// returns false to end the loop, as the application's wait does once it shuts down.
using UpdateSleep = std::function<bool(std::chrono::seconds)>;
void run_update_loop(std::shared_ptr<const UpdateContext> context, const UpdateSleep& sleep);

// Starts the background loop on an "updater" thread from `spawn`, pausing with `wait`; returns at
// once. A failure to start the thread is ignored.
void start_update_thread(std::shared_ptr<const UpdateContext> context, const SpawnFn& spawn,
                         UpdateSleep wait);

// Starts an interactive check on an "update-check" thread from `spawn` and returns at once. A
// failure to start the thread is ignored.
void start_manual_update_check(std::shared_ptr<const UpdateContext> context, const SpawnFn& spawn);

}  // namespace lumaro
