// The update flow around the updater: when a check runs, what the user is told (information
// boxes, only for checks the user asked for), the status every check reports (an UpdateStatus
// value, handed to whoever the host named), what goes to standard error, and how the application
// prepares to be replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tray_base/tray_state.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/proxy.h"
#include "tray_base/updater/updater.h"
#include "tray_base/updater/updater_settings.h"

namespace lumaro {

// Where a check stands, as every check reports it. `detail` is the version found ("available"),
// the version running ("uptodate") or the error; a check that is starting has none.
struct UpdateStatus {
  enum class Kind { checking, available, uptodate, error };
  Kind kind = Kind::checking;
  std::optional<std::string> detail;
  bool operator==(const UpdateStatus&) const = default;
};

// The status's word as the page reads it: "checking", "available", "uptodate" or "error".
std::string_view update_status_name(UpdateStatus::Kind kind);

// What the flow asks of the desktop shell. Implementations must be callable from any thread.
class UpdateShell {
 public:
  virtual ~UpdateShell() = default;
  // Shows an information box with a single OK button and no owner window, on the UI thread, and
  // returns without waiting for it to be dismissed. A failure to post is ignored.
  virtual void show_info_dialog(const std::string& title, const std::string& text) = 0;
  // Hands a check's status on, without waiting for whoever receives it. A failure is ignored.
  virtual void report_status(UpdateStatus status) = 0;
  // Shows a desktop notification that offers a release, with an "Install" action that calls
  // `install` on the UI thread. A failure is ignored.
  virtual void offer_update(const std::string& title, const std::string& body,
                            std::function<void()> install) = 0;
  // Quits the application as its own Quit does (session saved, windows gone, workers joined) and
  // has the entry point start the installed program again once the event loop has ended. Fails
  // when the application is ending already.
  virtual Status restart() = 0;
  // Ends this process at once with exit code 0 while the installer it started replaces the
  // program: the tray icon is taken away and nothing else runs (no second before-quit hook, no
  // teardown; the hook has saved the session). The real one does not return.
  virtual void exit_for_installer() = 0;
};

// What follows an install step that succeeded.
enum class AfterInstall {
  restart,             // the package is installed: quit as Quit does and start the new program
  exit_for_installer,  // an installer was started: end at once, since it waits for this process
};

// Makes the updater for one check; its transfers end when `stop` is requested.
using UpdaterFactory = std::function<Result<std::unique_ptr<UpdaterOps>>(std::stop_token stop)>;

// What this copy does with a newer release.
enum class InstallRoute {
  install,            // a packaged copy, running where its package put it
  development_build,  // reports it: "Install a release build to apply updates."
  not_installed,      // reports it with advice: built from source, or run from outside its package
};

// One update at a time: a check holds the gate from its start to its end, the install included.
class UpdateGate {
 public:
  // What holds the gate: a check, or the install of `version`.
  struct Holder {
    bool installing = false;
    std::string version;
  };
  // Takes the gate; nothing when it was free, else what holds it.
  std::optional<Holder> try_enter();
  void set_installing(std::string version);
  void leave();

 private:
  std::mutex mutex_;
  std::optional<Holder> holder_;
};

// Everything one check needs; shared by the background thread and the manual checks.
struct UpdateContext {
  std::shared_ptr<UpdateShell> shell;    // required
  std::shared_ptr<TrayBaseState> state;  // may be null: the product name is used then
  std::shared_ptr<QuitFlag> quit_flag;
  std::string product_name;
  std::string running_version;
  InstallRoute route = InstallRoute::install;
  // not_installed: why, for the log line ("this copy was built from source"), and what to do
  // instead, for the box.
  std::string not_installed_reason;
  std::string not_installed_advice;
  // A background check that finds a release offers it in a notification and installs it only when
  // asked, since an install needs the administrator's password here. Off, it installs at once.
  bool offer_in_background = true;
  AfterInstall after_install = AfterInstall::restart;
  std::shared_ptr<UpdateGate> gate = std::make_shared<UpdateGate>();
  UpdaterFactory make_updater;
  std::function<void(std::string_view)> log;  // one diagnostic line; standard error when empty
  std::chrono::milliseconds before_quit_limit = kBeforeQuitLimit;
  // Starts the before-quit hook's thread, and manual checks, as threads the application owns.
  SpawnFn spawn;
  // Starts an interactive check that installs what it finds (the notification's "Install"); set
  // by share_update_context.
  std::function<void()> start_install;
  // Requested when the application shuts down: transfers end, no install begins, an install that
  // still waits for the administrator is ended, no restart follows, and a check that ends this way
  // is only logged.
  std::stop_token stop;
};

// The program being updated, as the executable describes it.
struct UpdaterBuild {
  std::string product_name;
  std::string version;  // semantic version text, e.g. "2.0.7"
  InstallerKind installer_kind = InstallerKind::none;
  bool release_build = true;
  // Where the Debian package puts the program: only a copy running from there installs updates.
  std::string installed_program = "/usr/bin/lumaro-calendar";
  // What this platform's install step needs (native_platform_install).
  PlatformInstall install;
  // The desktop's proxies for a URL, which the web view follows too; the updater's requests go
  // through them. Empty: direct (or, on Windows, the system's own proxy handling).
  ProxyLookup proxy_lookup;
};

// How a copy started as `running_program` handles a newer release, with the reason and the advice
// for a copy that does not install it.
struct InstallRouteInfo {
  InstallRoute route = InstallRoute::install;
  std::string reason;
  std::string advice;
};
InstallRouteInfo install_route(const UpdaterBuild& build, std::string_view running_program);

// How the running copy checks for updates: the updater's settings, this build's values, how the
// process was started, and the flag the entry point reads to start the new program after an install.
struct UpdateSetup {
  UpdaterSettings settings;
  UpdaterBuild build;
  LaunchInfo launch;
  std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false);
};

// The context of this application: the updater from `settings` with the build's version, installer
// kind and release switch, and the route for a copy started as `running_program`. `stop` is the
// application's shutdown.
UpdateContext make_update_context(std::shared_ptr<UpdateShell> shell, std::shared_ptr<TrayBaseState> state,
                                  std::shared_ptr<QuitFlag> quit_flag, const UpdaterSettings& settings,
                                  UpdaterBuild build, std::string_view running_program, std::stop_token stop);

// The context, shared by the checks, with `start_install` wired to it.
std::shared_ptr<const UpdateContext> share_update_context(UpdateContext context);

inline constexpr std::chrono::seconds update_check_interval{86400};

// Asks the shell for an information box; does not wait for it.
void show_update_dialog(UpdateShell& shell, const std::string& title, const std::string& text);

// Runs one check to its end. `interactive` is true for a check the user started from the tray
// (or from the notification that offers a release): only then are boxes shown and "checking" reported.
// A check while another runs ends at once, with a box when interactive.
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
