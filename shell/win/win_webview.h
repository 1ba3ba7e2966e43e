// The WebView2 part of a window: the environment, the controller and every event of the view.
// Internal to shell/win/. One class, one file per concern:
//   win_webview.cpp           the view's operations (navigate, scripts, zoom, bounds)
//   win_webview_start.cpp     the loader, the environment and the controller, their failures and
//                             retries, the scripts every document gets, a new start after the
//                             browser process ended
//   win_webview_events.cpp    navigation, new windows, permissions, process failures, keys, zoom,
//                             the page's notifications
//   win_webview_downloads.cpp downloads
//   win_webview_channel.cpp   the application's script world and its message channel
//   win_webview_scheme.cpp    the application's own pages at lumaro://localhost/
//   win_webview_cookies.cpp   the cookie manager and clearing browsing data
// The view belongs to the UI thread of its window; its operations and the engine's start-up
// completions assert it (shell/sequence_checker.h).
#pragma once

#include "shell/win/com.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/sequence_checker.h"
#include "shell/shell.h"

namespace lumaro::shell::win {

class WinWindow;

// What a start-up failure of the environment or the controller means.
enum class StartFailure {
  runtime_missing,  // no WebView2 Runtime is installed: the window explains where to get one
  transient,        // the engine is still busy with a previous run of the program: try again soon
  fatal,            // anything else: the window shows the cause
};
StartFailure classify_start_failure(HRESULT result);
// Transient start-up failures are tried again this many times, after this pause each.
inline constexpr int kStartRetries = 5;
inline constexpr std::chrono::milliseconds kStartRetryPause{1000};
// The browser process may end and be started anew this often within kBrowserRestartWindow; one
// more end within that time leaves the window with the failure's explanation.
inline constexpr int kBrowserRestarts = 3;
inline constexpr std::chrono::seconds kBrowserRestartWindow{60};

// How one main-frame navigation ended, from NavigationCompleted's arguments.
enum class NavigationEnd {
  shown,      // a page arrived and is shown, the server's error pages (4xx, 5xx) included
  quiet,      // nothing new is shown, and nothing went wrong: cancelled, stopped, or the engine
              // asks for credentials itself
  not_shown,  // no page arrived: the failure page explains why
};
NavigationEnd classify_navigation_end(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status);

// The text an app-world script posted, when the message passes the channel's checks: it comes from
// the top-level document, from the address the view shows, and starts with the secret and a line
// break. Nothing otherwise.
std::optional<std::string> accept_app_message(const std::string& message, const std::string& source,
                                              const std::string& shown, const std::string& secret);

class WebView {
 public:
  explicit WebView(WinWindow& window);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Starts creating the environment and the controller; they arrive later on the UI thread. When
  // the runtime is missing the window is told (show_runtime_missing) instead.
  void start();
  // The same with `create` asking for the environment in place of the loader's
  // CreateCoreWebView2EnvironmentWithOptions, given the data folder (null: the default one), the
  // options and the completion. Tests stand in for the runtime with it.
  using CreateEnvironment =
      std::function<HRESULT(PCWSTR data_dir, ICoreWebView2EnvironmentOptions*,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>;
  void start(const CreateEnvironment& create);

  Status navigate(const std::string& url);
  Status reload();
  Status evaluate_script(const std::string& script, ScriptWorld world);
  Status zoom(Zoom how);
  Status click_notification(uint64_t id);
  double zoom_factor() const { return zoom_; }
  Status set_zoom_factor(double factor);
  void clear_browsing_data(std::function<void(Status)> done);
  void list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done);
  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done);
  void delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done);

  void set_bounds(RECT bounds);
  void set_visible(bool visible);
  // While the window is hidden the engine is asked to keep less in memory; the page runs on, as a
  // calendar in the tray must. A view still starting takes the target once it is there.
  void set_memory_low(bool low);
  void set_background(Rgba colour);
  void move_focus();
  // The window moved: the engine places its pop-ups (menus, date pickers, the find bar) from here.
  void parent_window_moved();
  bool missing() const { return state_ == State::missing; }

 private:
  // starting: environment or controller on the way; registering: the view is there, its
  // document-creation scripts are being added; ready: navigations may go.
  enum class State { starting, registering, ready, missing };

  // Start-up (win_webview_start.cpp).
  void create_environment();
  void on_environment(HRESULT result, ICoreWebView2Environment* environment);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void start_failed(std::string_view operation, HRESULT result);
  void give_up(const std::string& cause, StartFailure kind);
  void add_document_scripts();
  void became_ready();
  void browser_process_exited();
  void close_engine();
  // Runs `task` once the view is ready, at once when it is; with an error text when it never will be.
  void when_ready(std::function<void(const std::string* error)> task);
  void apply_memory_target();

  // Events (win_webview_events.cpp, win_webview_downloads.cpp).
  void register_events();
  void register_navigation_events();
  void register_process_events();
  void register_input_events();
  void register_notifications();
  void register_downloads();
  void register_app_channel();
  void register_app_pages();

  // The application's world and pages (win_webview_channel.cpp, win_webview_scheme.cpp).
  std::string bootstrap_script() const;
  std::string wrap_app_script(const std::string& source) const;
  void serve_app_page(ICoreWebView2WebResourceRequestedEventArgs* args);

  WinWindow& window_;
  // The start-up completions hold this weakly: the engine may deliver them after the window has
  // freed the view, or after the engine they came from was replaced; the destructor resets it.
  std::shared_ptr<WebView*> self_ = std::make_shared<WebView*>(this);
  State state_ = State::starting;
  std::string error_;
  HMODULE loader_ = nullptr;
  CreateEnvironment create_;
  int start_attempt_ = 0;
  std::deque<std::chrono::steady_clock::time_point> browser_restarts_;
  int scripts_pending_ = 0;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::vector<EventRegistration> registrations_;
  std::deque<std::function<void(const std::string*)>> pending_;
  double zoom_ = 1.0;
  std::optional<RECT> bounds_;
  bool visible_ = true;
  bool memory_low_ = false;
  // A document's own-origin loads must not be reported twice: the last navigation's id.
  uint64_t navigation_ = 0;
  std::string navigation_url_;
  // The state watch of each download in progress; one that has ended goes at the next download
  // or with the view, never inside its own handler.
  struct DownloadWatch {
    EventRegistration registration;
    bool finished = false;
  };
  std::vector<std::shared_ptr<DownloadWatch>> downloads_;
  // The page's notifications that are shown, by an id of the program's, with the watch of their
  // close; one the page has closed goes at the next notification or with the view, never inside
  // its own handler.
  struct ShownNotification {
    ComPtr<ICoreWebView2Notification> notification;
    EventRegistration close_requested;
    bool closed = false;
  };
  std::map<uint64_t, ShownNotification> notifications_;
  uint64_t last_notification_ = 0;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

// The cookie manager of a view. Error: "ICoreWebView2_2: {cause}" or "CookieManager: {cause}".
Result<ComPtr<ICoreWebView2CookieManager>> cookie_manager_of(const ComPtr<ICoreWebView2>& view);

// Makes `cookie` with `manager`, sets what it has of expiry, HttpOnly, Secure and same-site, and
// adds it. The first step that fails ends the work on the cookie; the error names that step
// (CreateCookie, SetExpires, SetIsHttpOnly, SetIsSecure, SetSameSite, AddOrUpdateCookie) and the
// cookie, as cookie_step_failure does.
Status add_cookie(ICoreWebView2CookieManager& manager, const WebViewCookie& cookie);

// The environment options the program creates its environment with: the application's scheme
// (see win_webview_scheme.cpp) and the runtime version the program was built against.
ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options();
// The registration of the lumaro: scheme.
ComPtr<ICoreWebView2CustomSchemeRegistration> make_app_scheme_registration();

}  // namespace lumaro::shell::win
