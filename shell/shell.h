// The desktop shell as the rest of the program sees it: one application object with labelled
// windows, one web view per window that reports to one client of the program's (WebViewClient), a
// UI thread that every window operation runs on, a proxy for worker threads, notifications, the
// opener and the actions the desktop can activate from outside (each a name and a typed handler).
// Plain C++: a backend
// (shell/gtk/ on Linux, shell/win/ on Windows) implements it, and the tests implement it in memory. Nothing
// here names a toolkit type.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/instance_command.h"
#include "base/one_shot.h"
#include "base/result.h"
#include "shell/web_cookie.h"

namespace lumaro::shell {

class App;
class Window;

enum class PageLoadEvent { started, finished };

struct Rgba {
  uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

// Where a script runs. Scripts in the page's world share the page's globals; the application's
// world shares only the document with the page, so page code can neither read what a script there
// keeps nor call what it calls. Only the application's world can post application messages.
enum class ScriptWorld { page, app };

// The channel through which scripts of the application's world post messages:
// window.webkit.messageHandlers[kAppMessageChannel].postMessage(text).
inline constexpr const char* kAppMessageChannel = "lumaroApp";

// A script the web view runs when a document is created, before the page's own scripts.
struct UserScript {
  enum class Frames { all, main_only };
  std::string source;
  Frames frames = Frames::all;
  ScriptWorld world = ScriptWorld::page;
};

struct DownloadRequest {
  std::string url;
  std::string proposed_destination;  // the engine's proposal; may be only a file name
};

struct DownloadFinished {
  std::string url;
  std::optional<std::string> path;  // the final path, when the engine reports one
  bool success = false;
};

// The application's own pages ("index.html", "error.html") are served from the executable at this
// origin. Remote pages can neither load nor navigate to it.
inline constexpr std::string_view kAppPageOrigin = "lumaro://localhost/";

// The address a window loads for `page`: an application page ("index.html", "/error.html?kind=x")
// at kAppPageOrigin, an absolute URL (one that starts with a scheme) as it is. Both backends load
// through it, so a page names the same address on each.
std::string resolve_app_page(std::string_view page);

// A load of the main frame that failed before it showed a page. Loads the program or the user
// cancelled (a newer navigation, a refused navigation) are not reported.
struct LoadError {
  // interrupted: the transfer was cancelled below the engine (it happens when a TLS handshake is
  // given up); a retry tells what really went wrong.
  enum class Kind { name_resolution, network_unreachable, connection, timeout, tls, interrupted, other };
  // What is wrong with the certificate of a TLS failure.
  enum class Certificate { unknown_authority, wrong_name, not_yet_valid, expired, revoked, insecure, other };
  std::string url;
  Kind kind = Kind::other;
  std::string detail;                    // the engine's own words
  std::vector<Certificate> certificate;  // tls only
};

enum class ProcessEnd { crashed, out_of_memory, other };

// Whether the engine's content process for a view answers.
enum class Responsiveness { unresponsive, responsive };

// Keyboard shortcuts the window offers on its own, since the page cannot be relied on for them.
enum class Shortcut { refresh, hide, quit, zoom_in, zoom_out, zoom_reset, print };

enum class Zoom { in, out, reset };

// The page's zoom factor is kept between these (1.0 is the page's own size).
inline constexpr double kMinZoom = 0.3;
inline constexpr double kMaxZoom = 3.0;

// The zoom factor after one step `how` from `current`: steps of 10%, kept between kMinZoom and
// kMaxZoom.
double zoom_after(double current, Zoom how);

// Permissions a page may ask for.
enum class Permission {
  notifications,
  media,          // the camera, the microphone or both
  media_devices,  // the names of the cameras and microphones
  screen,         // a screen or window to share: the desktop's own picker then asks the user
  other,
};

// A page's request for a permission. `answer` decides it, at once or later (after asking the
// user), on the UI thread; a request whose answer is dropped uncalled is denied.
struct PermissionRequest {
  Permission permission = Permission::other;
  std::string origin_url;  // the address of the page in the main frame
  std::function<void(bool allow)> answer;
};

// A page's notification, as the engine hands it over.
struct WebNotification {
  uint64_t id = 0;  // names it until it closes
  std::string title;
  std::string body;
  std::string tag;  // the page's tag, empty for none: a newer one with the same tag replaces it
};

// What the web view reports to the program, as one client per window. Every method runs on the UI
// thread. Each has the answer of a window nobody listens to (navigations go ahead, permissions are
// denied, downloads cancelled, everything else ignored), so a client overrides only what it needs.
class WebViewClient {
 public:
  virtual ~WebViewClient() = default;

  // A navigation of the main frame or of any of its sub-frames (a server redirect included) is
  // about to start; false cancels it before any request is sent. It does not say which frame it is
  // for: the engine does not tell at that point.
  virtual bool on_navigation(const std::string& url);
  // The main frame's load has committed: `url` is the address it ended at, after any server
  // redirects, and its page is about to show. Sub-frames never report here. It only informs:
  // refusing is `on_navigation`'s part.
  virtual void on_main_frame_committed(const std::string& url);
  // A page asked for a new window. No second window is ever opened; the client decides what
  // happens to the address instead.
  virtual void on_new_window(const std::string& url);
  virtual void on_page_load(Window& window, PageLoadEvent event, const std::string& url);
  // The window has drawn a page for the first time after it finished loading.
  virtual void on_page_drawn(Window& window);
  // Returns the path the download is written to, whose name the program has reserved for it
  // (reserve_file_name: where the engine takes only a file that does not exist yet, nothing is
  // there; elsewhere an empty file the download writes over). An empty path cancels the download,
  // which then ends as failed.
  virtual std::string on_download_requested(const DownloadRequest& request);
  virtual void on_download_finished(const DownloadFinished& finished);
  virtual void on_permission(PermissionRequest request);
  // A notification of a page whose permission was granted.
  virtual void on_notification(const WebNotification& notification);
  // The page's notification `id` is over: the page closed it, a newer one with its tag replaced
  // it (the newer one follows at once), or its page went away.
  virtual void on_notification_closed(uint64_t id);
  // A text a script of the application's world posted (see kAppMessageChannel); nothing else can
  // post one.
  virtual void on_app_message(const std::string& message);
  virtual void on_shortcut(Shortcut shortcut);
  // The main frame failed to load; the web view shows nothing useful until something else loads.
  virtual void on_load_failed(Window& window, const LoadError& error);
  // The engine's content process for this view ended; the view stays blank until it loads again.
  virtual void on_process_ended(Window& window, ProcessEnd how);
  // The view was made anew: the whole engine ended (an engine with a browser process of its own),
  // or the user asked to try again after it could not start. It holds none of the cookies the
  // program gave it and shows the window's first page again. The program puts its session back
  // and loads its page, as at start.
  virtual void on_restarted(Window& window);
  // The engine's content process for this view stopped answering, or answers again. While it does
  // not answer, `unresponsive` comes again about every 5 s: WebView2 repeats its report so and
  // never reports the end; WebKitGTK reports both edges through the is-web-process-responsive
  // property, and the GTK backend repeats the first edge at that pace until the second one. So a
  // hang is over once `responsive` comes or the reports stop. A reload or navigation of a view
  // whose process does not answer ends that process first where the engine would otherwise hand
  // the load to it (WebKitGTK), and that end is not reported as on_process_ended.
  virtual void on_responsiveness(Window& window, Responsiveness state);
};

// The band across the top of the page that moves the window when dragged and maximises it on a
// double click: `height` CSS pixels tall, ending `right_inset` CSS pixels before the right edge,
// where the page draws its buttons. Both scale with the page's zoom. A height of 0: no strip.
struct DragStrip {
  double height = 0.0;
  double right_inset = 0.0;
};

// Places and sizes on the desktop, in its pixels: the toolkit's own units, in which windows are
// placed (on a scaled screen GTK's are logical pixels, Windows' physical ones).
struct ScreenPoint {
  int x = 0, y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// A window's outer rectangle and whether it is maximised. Without a position where the desktop
// neither tells a window its place nor lets it choose one (Wayland): there only the size and the
// maximised state apply.
struct WindowBounds {
  std::optional<ScreenPoint> position;
  int width = 0, height = 0;
  bool maximized = false;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// A monitor's work area: the part of its screen that panels and docks leave to windows.
struct Monitor {
  ScreenRect work_area;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct WindowOptions {
  std::string label;
  std::string title;
  // An application page ("index.html"), served from the executable, or an absolute URL.
  std::string page;
  double width = 800.0;
  double height = 600.0;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  std::string user_agent;  // empty: the engine's own
  // The engine's data folder (storage, cache). Empty: the engine's default. Cookies are not kept
  // there: the engine's cookie store lasts one run, and the application keeps the ones it needs in
  // a file of its own.
  std::filesystem::path data_dir;
  std::vector<UserScript> scripts;
  // Held weakly: once the client is gone the window calls it no more, and a window without one
  // gives the engine's own answers (its error page, the page's own keys) or the client's defaults.
  std::weak_ptr<WebViewClient> client;
  // Origins that hold the notification permission from the start. Every other origin is denied it
  // without being asked, and a page's Notification.requestPermission() answers what it holds.
  std::vector<std::string> notification_origins;
  DragStrip drag_strip;
};

struct WindowEvent {
  // bounds_changed: moved, resized, maximised or restored; zoom_changed: the page's zoom factor.
  enum class Kind { close_requested, focus_changed, shown, bounds_changed, zoom_changed, other };
  Kind kind = Kind::other;
  bool focused = false;        // focus_changed: the new state
  bool prevent_close = false;  // close_requested: a handler sets it to keep the window open
};

struct ExitRequest {
  int code = 0;
  bool prevent_exit = false;  // a handler sets it to cancel this request
};

// A desktop notification. A notification server that offers actions shows each as a button.
struct Notification {
  struct Action {
    std::string id;
    std::string label;
  };
  std::string title;
  std::string body;
  std::vector<Action> actions;
  // Runs on the UI thread with the id of the action the user chose.
  std::function<void(const std::string& action)> on_action;
  // A notification with the key of one still shown replaces it in place. Empty: always a new one.
  std::string key;
  // A click on the notification itself (not on a button) chooses the action kDefaultAction.
  bool clickable = false;

  static constexpr std::string_view kDefaultAction = "default";
};

// A window with its web view.
//
// Threads: every method is called on the UI thread, and none of them waits. The engine's
// asynchronous answers (`done`) arrive later on the UI thread; a `done` is dropped uncalled only if
// the engine goes away. Worker threads reach a window only through AppProxy::post, finding it by
// its label. Methods return a status even where the toolkit cannot fail, so that other backends fit.
// In checked builds (shell/sequence_checker.h) the methods that act assert the UI thread at entry.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  virtual Status set_background_color(Rgba colour) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_focus() = 0;
  // Whole-window translucency by the window system. Fails where the screen cannot show it.
  virtual Status set_native_opacity(double opacity) = 0;
  virtual Status destroy() = 0;

  // The web view.
  // An application page ("error.html?kind=offline", served at kAppPageOrigin) or an absolute URL.
  virtual Status navigate(const std::string& url) = 0;
  // Loads the current page again.
  virtual Status reload() = 0;
  // Runs a script in the main frame, in the given world; the result is not awaited.
  virtual Status evaluate_script(const std::string& script, ScriptWorld world) = 0;
  virtual Status zoom(Zoom how) = 0;
  // Tells the page that the user clicked its notification `id`: its click event runs.
  virtual Status click_web_notification(uint64_t id) = 0;
  virtual Result<double> zoom_level() = 0;
  virtual Status set_zoom_level(double level) = 0;
  // The window's place and size (while maximised, the maximised ones) and its maximised state.
  virtual Result<WindowBounds> bounds() = 0;
  // Places and sizes the window, then maximises or restores it; a hidden window shows that way
  // when it is next shown. Without a position, or where the desktop places windows itself
  // (Wayland), the place is left to the desktop.
  virtual Status set_bounds(const WindowBounds& bounds) = 0;
  // Removes the data of every site (cookies, storage, caches).
  virtual void clear_browsing_data(std::function<void(Status)> done) = 0;
  // Every cookie the engine's store holds. Errors are the engine's bare causes.
  virtual void list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) = 0;
  // Adds each cookie to the engine's store, replacing one with the same name, domain and path; a
  // cookie without an expiry becomes a session cookie. Once the engine has answered for all of
  // them, `done` receives one status per cookie, in order, each error naming the step that failed
  // and the cookie (cookie_step_failure); or one error when the store cannot be reached at all.
  virtual void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) = 0;
  virtual void delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) = 0;
};

// The tray icon's context menu: plain items, check items and separators, identified by text ids.
struct TrayMenuItem {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

// What the tray host reports about a click on the icon itself. A tray host opens the menu by
// itself; the program hears only the click that activates the icon (a left click, on hosts
// that report one).
enum class TrayIconEvent { activate, other };

// The tray icon these make belongs to the UI thread; in checked builds its methods assert it.
struct TrayOptions {
  std::string id;
  std::string tooltip;
  TrayMenu menu;
  // Both run on the UI thread.
  std::function<void(const std::string& menu_id)> on_menu;
  std::function<void(TrayIconEvent event)> on_icon;
};

// The application as worker threads see it. A shared handle that stays safe to use after the
// application has ended, as an event-loop proxy does: posts then fail, and waits end at once.
//
// Threads: every method may be called from any thread.
class AppProxy {
 public:
  virtual ~AppProxy() = default;

  // Queues `task` to run on the UI thread with the application, after the tasks queued before it.
  // Fails with "post: event loop has ended" once the loop is over; tasks still queued then
  // are destroyed unrun, so whoever waits for one of them learns it at once.
  virtual Status post(std::function<void(App& app)> task) = 0;
  virtual bool on_ui_thread() const = 0;

  // Starts a named worker thread that the application owns: at shutdown it is told to stop and
  // joined, so it must hold only shared handles (never an App or Window). Errors: "spawn {name}:
  // {cause}"; once shutdown has begun, "spawn {name}: shutting down".
  virtual Status spawn(const std::string& name, std::function<void()> work) = 0;

  // Waits `duration`, or less when the application shuts down meanwhile. False once it shuts
  // down: the worker ends its work.
  virtual bool wait_for(std::chrono::milliseconds duration) = 0;

  // Stops when the application shuts down. A worker waiting for something only the loop could
  // deliver (an engine's answer) registers a std::stop_callback on it and stops waiting then.
  virtual std::stop_token stop_token() const = 0;
};

// The running application.
//
// Threads: `proxy`, `arguments`, `app_data_dir` and `downloads_dir` may be called from any thread;
// everything else only on the UI thread, which checked builds assert at each such method's entry.
class App {
 public:
  virtual ~App() = default;

  virtual std::shared_ptr<AppProxy> proxy() = 0;

  virtual Result<Window*> create_window(WindowOptions options) = 0;
  // The window with this label, or nullptr.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  // A desktop notification. The application keeps it (and its actions) until the server closes it.
  virtual Status notify(Notification notification) = 0;
  Status notify(const std::string& title, const std::string& body) {
    return notify(Notification{title, body});
  }
  // Takes the notification with `key` off the desktop, if it is still shown.
  virtual Status withdraw_notification(std::string_view key) = 0;
  // Hands a URL to the desktop's default handler. Only the schemes accepted by is_openable_url
  // are handed on; anything else fails with "open: scheme not allowed".
  virtual Status open_url(const std::string& url) = 0;

  // Asks the application to end with `code`. The exit handlers may cancel the request.
  virtual void request_exit(int code) = 0;

  // The tray icon, drawn from the default window icon. Errors: "default window icon" when there
  // is none, or the desktop's error when the icon cannot be offered. A desktop without a tray host
  // is no error: the icon appears whenever a host starts.
  virtual Status create_tray(TrayOptions options) = 0;
  // Replaces the whole menu of the tray icon `id`; without such an icon the menu is dropped.
  virtual Status set_tray_menu(std::string_view id, TrayMenu menu) = 0;
  virtual Status set_tray_visible(std::string_view id, bool visible) = 0;
  // True while a tray host shows the application's icon, so that a hidden window can be found
  // again from there.
  virtual bool tray_shown() const = 0;

  // The monitors' work areas, the primary one marked; empty when the desktop tells none.
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // An information box with a single OK button and no owner window. Returns at once; the box
  // closes itself when dismissed.
  virtual Status show_message(const std::string& title, const std::string& text) = 0;
  // A question box with two buttons, `decline` the default, and no owner window. Returns at once;
  // `done` runs once on the UI thread: true when the user chose `accept`, false for `decline`,
  // nothing when the box went without a choice (closed, or the application ended). Labels may
  // mark a mnemonic with an underscore ("_Allow").
  struct Question {
    std::string title;
    std::string text;
    std::string accept;
    std::string decline;
  };
  virtual Status ask(Question question, std::function<void(std::optional<bool> accepted)> done) = 0;

  // The process's command-line arguments, the program path included.
  virtual std::vector<std::string> arguments() const = 0;
  // The per-user folder of this application, and the user's Downloads folder.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual std::filesystem::path downloads_dir() const = 0;
};

// An action the desktop can activate from outside the process (on Linux: an action of the
// application on the session bus, whose one parameter is a string; Windows offers none). Activating
// it runs `handler` on the UI thread with that string as it came.
struct RemoteAction {
  std::string name;
  std::function<void(App& app, const std::string& parameter)> handler;
};

// What the program hands to the shell before the event loop starts.
struct AppBuilder {
  // Runs once on the UI thread when the loop is ready. An error ends the program.
  std::function<Status(App& app)> setup;
  // Every window event of every window, in registration order.
  std::vector<std::function<void(App& app, Window& window, WindowEvent& event)>> window_event_handlers;
  // Every page load of every web view, after the web view's own callback.
  std::vector<std::function<void(App& app, Window& window, PageLoadEvent event, const std::string& url)>>
      page_load_hooks;
  // Every exit request: the end of the session, a termination signal, or request_exit.
  std::function<void(App& app, ExitRequest& request)> exit_requested;
  std::vector<RemoteAction> remote_actions;
  // Runs on the UI thread whenever the desktop's network availability may have changed.
  std::function<void(App& app, bool network_available)> network_changed;
  // Runs on the UI thread when the program is started again while it runs, in this session or in
  // another one of the same user (one copy runs per per-user folder): the second start ends at
  // once, and this application hears of it instead, with the command its arguments named (see
  // base/instance_command.h; every other argument is ignored).
  std::function<void(App& app, InstanceCommand command)> second_instance;
  // Runs once on the UI thread after the event loop has ended and before the worker threads are
  // joined and the windows destroyed: the place to release whatever a worker may be waiting for.
  std::function<void(App& app)> loop_ended;
};

// The generated shell context: the identity, the application pages served from the executable
// and the default window icon.
struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;                         // names the per-user data folder
  std::map<std::string, std::string_view> pages;  // "index.html" -> bytes
  std::string_view default_window_icon_png;       // a square PNG image with an alpha channel
  std::vector<std::string> arguments;             // as the process received them, program included
};

// Implemented by the platform backend linked into the executable: builds the application, runs the
// event loop on the calling thread and returns the exit code once an exit request went through.
// A start that finds a copy running for the same user hands it over and returns without setup: 0
// when that copy was told, kAlreadyRunningExitCode (base/single_instance.h) after a box told the
// user it runs in another session. Errors: the application could not be built, or setup failed
// ("Failed to setup app: ...").
Result<int> run_application(AppBuilder builder, ShellContext context);

// True for the schemes the opener hands to the default handler: http, https, mailto and tel.
bool is_openable_url(std::string_view url);

// How long a worker waits for the UI thread to answer one request.
inline constexpr std::chrono::milliseconds kUiAnswerLimit{20000};

// Starts `start` on the UI thread and waits at most `limit` for it to call `done` (at once or
// later, from an engine callback). For worker threads only. Errors: the post's own ("post: ..."),
// "{what}: must not be called on the UI thread", "{what}: timed out", "{what}: the UI task ended
// without an answer" (the loop ended, or the engine dropped the callback), or the error `start`
// passed to `done`. A task that answers after the wait gave up is harmless.
template <class T>
Result<T> call_on_ui(AppProxy& proxy,
                     std::function<void(App& app, std::function<void(Result<T>)> done)> start,
                     std::chrono::milliseconds limit, std::string_view what) {
  if (proxy.on_ui_thread()) return fail(what, "must not be called on the UI thread");
  OneShot<Result<T>> answer;
  auto posted = proxy.post([start = std::move(start), sender = answer.sender()](App& app) {
    start(app, [sender](Result<T> value) { sender.send(std::move(value)); });
  });
  if (!posted) return std::unexpected(posted.error());
  // Once the loop has ended, an engine that was asked will never answer.
  std::stop_callback end_of_loop(proxy.stop_token(), [answer] { answer.abandon(); });
  auto received = answer.receive_for(limit);
  if (!received) {
    return fail(what, received.error() == ReceiveError::timed_out ? "timed out"
                                                                  : "the UI task ended without an answer");
  }
  return std::move(*received);
}

}  // namespace lumaro::shell
