// The web-app host: assembles the application from the shell, creates the main window with its web
// view, and reacts to what the web view reports (navigations, new windows, page loads, downloads,
// permissions, shortcuts) and to exit requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/config.h"
#include "base/url.h"
#include "shell/shell.h"
#include "webapp_host/chrome_action.h"
#include "webapp_host/cookies/session.h"
#include "webapp_host/region_host.h"

namespace lumaro {

// What the entry point tells the host about the application.
struct AppDescriptor {
  std::string display_name;
  std::string start_url;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15";
inline constexpr double kMainWindowWidth = 1280.0;
inline constexpr double kMainWindowHeight = 800.0;
inline constexpr std::string_view kTrayActionEvent = "tray:action";
// The application's action on the session bus that emits "tray:action" with its string parameter,
// for whatever drives the tray's items from outside the process.
inline constexpr std::string_view kTrayActionRemote = "tray-action";

// The host's shared state, kept as managed state of the application.
struct WebAppHost {
  Provider provider;
  std::string display_name;
  std::shared_ptr<BaseUrl> base_url;
  std::shared_ptr<CookieFile> cookie_file;
  // What the session routines reach the application through; every thread they start holds it.
  std::shared_ptr<SessionContext> session;
};

// Builds the application and runs it until an exit request goes through; returns the exit code.
int run(AppDescriptor descriptor, shell::ShellContext context);

// The setup hook: tray state, start address, the main window and its web view, window settings.
// Runs once on the UI thread. `provider` is the build's configuration.
Status setup(shell::App& app, const AppDescriptor& descriptor, const Provider& provider);

// The main web view's callbacks. All run on the UI thread.
bool on_navigation(shell::App& app, const std::string& url);
void on_new_window(shell::App& app, const std::string& url);
void on_page_load(shell::App& app, shell::Window& window, shell::PageLoadEvent event, const std::string& url);
void on_page_drawn(shell::App& app, shell::Window& window);
std::string on_download_requested(shell::App& app, const shell::DownloadRequest& request);
void on_download_finished(shell::App& app, const shell::DownloadFinished& finished);
bool on_permission_request(shell::App& app, shell::Permission permission, const std::string& origin_url);
void on_web_notification(shell::App& app, const std::string& title, const std::string& body);
void on_shortcut(shell::App& app, shell::Shortcut shortcut);

// Loads `url` in the main web view (posted to the UI thread); without a main window, nothing.
void navigate_main(shell::App& app, const Url& url);

// Carries out a window-chrome action. `base_url` is a copy the caller took.
void perform_chrome_action(shell::App& app, ChromeAction action, const Url& base_url);

// The "tray:action" listener; `payload` is the event's JSON string.
void handle_tray_action(shell::App& app, std::string_view payload);

// The cookie restore's first navigation away from the loading page waits (at most this long) until
// the loading page has been drawn, or has loaded when the window starts hidden: a navigation that
// starts earlier keeps the engine from ever drawing the loading page, and the window stays blank
// until the calendar arrives.
inline constexpr std::chrono::milliseconds kLoadingPageWait{5000};

// Every exit request: the first one that is not a quit of the application's own is cancelled and
// replaced by the "exit-persist" thread, which saves the session and exits with code 0. Before
// setup there is no session to save, and every request proceeds.
void handle_exit_request(shell::App& app, shell::ExitRequest& request);

// Ends the program at once with one line on standard error and exit status 101.
[[noreturn]] void panic(std::string_view message);

}  // namespace lumaro
