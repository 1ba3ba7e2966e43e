// The web-app host: one object per application, created by the setup hook, that owns the
// application's parts, creates the main window with its web view and is that view's client. The
// shared state (the session with its cookie file, the tray state, the regional base URL, the main
// window's behaviour) and one part per concern of the web view: MediaPermissions, PageNotifications,
// PageRecovery, ChromeActions, Downloads and ExitSequence, each in a file pair of its own. The host
// hands each report of the web view to the parts it concerns, in the order the reports need; what
// concerns the session (the region, the sign-in, the restore) it keeps itself. The window holds the
// host weakly; worker threads get only the shared parts they need, never the host or a window.
// The host and its parts belong to the UI thread and assert it at each UI-only method in checked
// builds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/one_shot.h"
#include "base/url.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/tray.h"
#include "tray_base/tray_state.h"
#include "tray_base/window_behaviour.h"
#include "tray_base/window_memory.h"
#include "webapp_host/chrome_actions.h"
#include "webapp_host/cookies/session.h"
#include "webapp_host/downloads.h"
#include "webapp_host/exit_sequence.h"
#include "webapp_host/main_window.h"
#include "webapp_host/media_permissions.h"
#include "webapp_host/page_notifications.h"
#include "webapp_host/page_recovery.h"
#include "webapp_host/provider.h"
#include "webapp_host/region_host.h"

namespace lumaro {

// What the entry point tells the host about the application.
struct AppDescriptor {
  std::string display_name;
  std::string start_url;
  Provider provider;
  std::string version;  // shown in the tray menu
  // Switches the start at login on or off. Empty: the application offers none.
  std::function<Status(bool on)> launch_at_login;
  // Whether the system will start the program at login, where more than the program's own switch
  // decides it; empty where the switch is all there is.
  std::function<Result<bool>()> launch_at_login_state;
  // Nothing: this copy makes no update checks.
  std::optional<UpdateSetup> updates;
};

inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15";
inline constexpr double kMainWindowWidth = 1280.0;
inline constexpr double kMainWindowHeight = 800.0;
// The application's action on the session bus that chooses the tray's extra item named by its
// string parameter, for whatever drives the tray's items from outside the process.
inline constexpr std::string_view kTrayActionRemote = "tray-action";

// The cookie restore's first navigation away from the loading page waits (at most this long) until
// the loading page has committed: from then on the engine draws it until the calendar commits in
// its place. A navigation that starts earlier cancels the loading page before it ever shows, and
// the window stays blank until the calendar arrives. It need not wait for the page to be drawn:
// that would hold the calendar's request back by the time the engine takes to draw it.
inline constexpr std::chrono::milliseconds kLoadingPageWait{5000};

// Builds the application and runs it until an exit request goes through; returns the exit code.
int run(AppDescriptor descriptor, shell::ShellContext context);

// Threads: every method runs on the UI thread, the one that made the host, and asserts it in
// checked builds (shell/sequence_checker.h).
class WebAppHost final : public shell::WebViewClient, public std::enable_shared_from_this<WebAppHost> {
 public:
  // The setup hook: tray state, start address, the main window and its web view, window settings,
  // then the cookie restore, which makes the first navigation. Fails with the settings' or the
  // window's error; ends the program when the restore thread cannot start.
  static Result<std::shared_ptr<WebAppHost>> create(shell::App& app, AppDescriptor descriptor);

  WebAppHost(const WebAppHost&) = delete;
  WebAppHost& operator=(const WebAppHost&) = delete;

  // The main web view's client. A navigation of any frame passes on_navigation, which only
  // refuses the window-chrome path; only the main frame's loads, once committed, reach
  // on_main_frame_committed, which follows the region and returns to the calendar after a sign-in.
  bool on_navigation(const std::string& url) override;
  void on_main_frame_committed(const std::string& url) override;
  void on_new_window(const std::string& url) override;
  void on_page_load(shell::Window& window, shell::PageLoadEvent event, const std::string& url) override;
  void on_app_message(const std::string& message) override;
  std::string on_download_requested(const shell::DownloadRequest& request) override;
  void on_download_finished(const shell::DownloadFinished& finished) override;
  // Decided by MediaPermissions: the provider's pages get what they ask for, the camera and the
  // microphone once the user allowed them for the page's host; everything else is denied.
  void on_permission(shell::PermissionRequest request) override;
  // Shown by PageNotifications on the desktop as the application's own.
  void on_notification(const shell::WebNotification& notification) override;
  void on_notification_closed(uint64_t id) override;
  void on_shortcut(shell::Shortcut shortcut) override;
  void on_load_failed(shell::Window& window, const shell::LoadError& error) override;
  void on_restarted(shell::Window& window) override;
  void on_process_ended(shell::Window& window, shell::ProcessEnd how) override;
  void on_responsiveness(shell::Window& window, shell::Responsiveness state) override;

  // The desktop's network may have come back.
  void on_network_changed(bool available);
  // A window was shown (mapped) on the screen.
  void on_window_shown(shell::Window& window);

  // An extra item of the tray was chosen, from its menu or from outside the process: "refresh"
  // loads the base URL again, "sign-out" signs out; any other id does nothing.
  void handle_extra_item(std::string_view id);

  // Every exit request: the first one that is not a quit of the application's own is cancelled and
  // replaced by the "exit-persist" thread, which saves the session and exits with code 0.
  void handle_exit_request(shell::ExitRequest& request);

  // The program was started again while it runs: the main window comes forward.
  // A second start's command: show the window, toggle it, or quit as the tray's Quit does.
  void handle_second_instance(shell::App& app, InstanceCommand command);

  // The event loop has ended: releases what a worker may still be waiting for, so that the
  // shell can join them.
  void shutdown();

  const Provider& provider() const {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return descriptor_.provider;
  }
  Url base_url() const {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return base_url_->get();
  }
  TrayBaseState& tray_state() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return *tray_state_;
  }
  QuitFlag& quit_flag() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return *quit_;
  }
  SessionContext& session() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return *session_;
  }
  WindowBehaviour& window_behaviour() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return *window_;
  }
  WindowMemory& window_memory() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return *memory_;
  }
  Tray& tray() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return *tray_;
  }

 private:
  WebAppHost(shell::App& app, AppDescriptor descriptor);
  Status setup();
  std::shared_ptr<SessionContext> make_session_context() const;
  std::shared_ptr<Tray> make_tray();
  // Starts a worker the application cannot do without; ends the program when it cannot start.
  void spawn_or_panic(std::string_view name, std::function<void()> work);

  shell::App& app_;  // UI thread only; the shell ends the host before the application
  std::shared_ptr<shell::AppProxy> proxy_;
  AppDescriptor descriptor_;
  std::shared_ptr<QuitFlag> quit_;
  std::shared_ptr<TrayBaseState> tray_state_;
  std::shared_ptr<CookieFile> cookie_file_;
  std::shared_ptr<BaseUrl> base_url_;
  std::shared_ptr<WindowBehaviour> window_;
  std::shared_ptr<WindowMemory> memory_;
  std::shared_ptr<Tray> tray_;
  // What the session routines reach the application through; every thread they start holds it.
  std::shared_ptr<SessionContext> session_;
  // The parts: Downloads from the start, the others made by setup once the shared state is there.
  // Those that hear back later are shared, so that what they await can find them gone; the host
  // holds the only owning handle. ChromeActions refers to PageRecovery, declared before it.
  Downloads downloads_;
  std::shared_ptr<MediaPermissions> permissions_;
  std::shared_ptr<PageNotifications> notifications_;
  std::shared_ptr<PageRecovery> recovery_;
  std::unique_ptr<ChromeActions> chrome_;
  std::unique_ptr<ExitSequence> exit_;
  // Opened once the loading page has committed; the restore's first navigation waits for it.
  OneShot<bool> loading_page_committed_;
  std::optional<OneShot<bool>::Sender> open_loading_page_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
