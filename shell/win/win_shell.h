// The Win32 + WebView2 backend of the shell. Internal to shell/win/: the rest of the program sees
// only shell/shell.h. The application, its windows and the tray belong to the UI thread that made
// them, and their UI-only methods assert it (shell/sequence_checker.h).
#pragma once

#include "shell/win/com.h"

#include <shellapi.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/win_handle.h"
#include "shell/loop_proxy.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"

namespace lumaro::shell::win {

class WinShellApp;
class WebView;

// The page shown instead of the web view on a machine without the WebView2 Runtime.
inline constexpr const char* kRuntimeDownloadUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

// Window classes, shared with the tests that look for the windows from outside.
inline constexpr const wchar_t* kWindowClass = L"LumaroWindow";
inline constexpr const wchar_t* kTrayWindowClass = L"LumaroTray";
// The hidden top-level window that hears the end of the user's session (see WinShellApp).
inline constexpr const wchar_t* kSessionWindowClass = L"LumaroSession";

// How long the end of the user's session waits for the exit sequence: Windows ends a program that
// keeps a log-off or shutdown waiting for more than about five seconds, saved or not.
inline constexpr std::chrono::milliseconds kEndSessionLimit{4000};

// A top-level window of class `name` (registered here with `proc`) that is never shown and has no
// taskbar button: it hears what Windows tells every top-level window, such as the end of the
// session or Explorer starting again, which a message-only window does not. `self` reaches the
// procedure with WM_NCCREATE. Null when it cannot be made (GetLastError says why).
HWND create_hidden_top_level_window(const wchar_t* name, WNDPROC proc, void* self);

// The resize border of the undecorated window at 96 DPI; corners take a larger square.
inline constexpr int kResizeBorder = 5;
inline constexpr int kResizeCorner = 10;

// What a point of the undecorated window is, in its client coordinates (physical pixels): the
// answer to WM_NCHITTEST. `scale` is the monitor's DPI over 96, `zoom` the page's zoom.
struct HitGeometry {
  int width = 0, height = 0;
  double scale = 1.0, zoom = 1.0;
  bool resizable = true, maximized = false;
  DragStrip strip;
};
LRESULT hit_test(const HitGeometry& geometry, POINT client);

using lumaro::win::UniqueGdiObject;
using lumaro::win::UniqueHandle;
using lumaro::win::UniqueIcon;

// Where a maximised undecorated window goes: the work area of its own monitor. Windows reads
// WM_GETMINMAXINFO's ptMaxPosition relative to the monitor the window maximises on, and takes a
// ptMaxSize at least as large as the primary monitor as "the whole monitor", growing it by the
// difference between that monitor and the primary one; `max_size` is chosen so that the window
// still ends up on the work area. An auto-hide taskbar on an edge of the monitor keeps a 1-pixel
// gap there: a window that covers the whole monitor keeps it from coming out.
struct AutoHideEdges {
  bool left = false, top = false, right = false, bottom = false;
};
struct MaximizedPlacement {
  RECT area{};           // the maximised window, in screen coordinates
  POINT max_position{};  // ptMaxPosition
  POINT max_size{};      // ptMaxSize
  friend bool operator==(const MaximizedPlacement& a, const MaximizedPlacement& b) {
    return EqualRect(&a.area, &b.area) && a.max_position.x == b.max_position.x &&
           a.max_position.y == b.max_position.y && a.max_size.x == b.max_size.x &&
           a.max_size.y == b.max_size.y;
  }
};
MaximizedPlacement maximized_placement(const RECT& monitor, const RECT& work, SIZE primary,
                                       AutoHideEdges auto_hide);

// The sizes of the small (title bar, tray) and large (Alt+Tab, balloons) icons at `dpi`.
struct IconSizes {
  int small = 16, large = 32;
  friend bool operator==(const IconSizes&, const IconSizes&) = default;
};
IconSizes icon_sizes(UINT dpi);

struct WindowDeleter {
  void operator()(HWND hwnd) const {
    if (hwnd != nullptr) DestroyWindow(hwnd);
  }
};
using WindowPtr = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDeleter>;

// The built-in PNG as an icon of `size` pixels. Errors: "default window icon: {cause}".
Result<UniqueIcon> decode_window_icon(std::string_view png, int size);

// The small and the large icon of the built-in PNG, made for one DPI.
struct IconPair {
  UniqueIcon small, large;
  UINT dpi = 0;
};
Result<IconPair> decode_icon_pair(std::string_view png, UINT dpi);

class WinWindow final : public Window {
 public:
  WinWindow(WinShellApp& app, WindowOptions options);
  ~WinWindow() override;
  WinWindow(const WinWindow&) = delete;
  WinWindow& operator=(const WinWindow&) = delete;

  // Creates the native window and starts the web view. Errors: "create window: {cause}".
  Status create();

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Result<bool> is_visible() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_background_color(Rgba colour) override;
  Status set_always_on_top(bool on) override;
  Status set_focus() override;
  Status set_native_opacity(double opacity) override;
  Status destroy() override;
  Status navigate(const std::string& url) override;
  Status reload() override;
  Status evaluate_script(const std::string& script, ScriptWorld world) override;
  Status zoom(Zoom how) override;
  Status click_web_notification(uint64_t id) override;
  Result<double> zoom_level() override;
  Status set_zoom_level(double level) override;
  Result<WindowBounds> bounds() override;
  Status set_bounds(const WindowBounds& bounds) override;
  void clear_browsing_data(std::function<void(Status)> done) override;
  void list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) override;
  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) override;
  void delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) override;

  HWND hwnd() const { return hwnd_; }
  bool destroyed() const { return hwnd_ == nullptr; }
  // A test seam: the rectangle last given to the web view, in client coordinates, which the window
  // tests (tests/shell/win_shell_test.cpp) compare with the client area.
  RECT web_view_bounds_for_tests() const { return web_view_bounds_; }
  const WindowOptions& options() const { return options_; }
  // The web view's client while it lives; nullptr once it is gone, or when it was never given.
  std::shared_ptr<WebViewClient> client() const { return options_.client.lock(); }
  WinShellApp& app() { return app_; }

  // The web view could not start: the window shows a native panel instead, which explains where
  // to get the runtime when it is missing, or shows the cause and offers to try again.
  void show_runtime_missing();
  void show_web_view_failed(const std::string& cause);
  void dispatch(WindowEvent& event);
  void dispatch_page_load(PageLoadEvent event, const std::string& url);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  DWORD style() const;
  double scale() const;
  void layout();
  // The icons of the title bar and of Alt+Tab, made anew for the window's DPI when it changes.
  void update_icons();
  LRESULT calc_size(WPARAM wparam, LPARAM lparam);
  LRESULT hit(LPARAM lparam);

  WinShellApp& app_;
  std::string label_;
  WindowOptions options_;
  HWND hwnd_ = nullptr;
  enum class PanelAction { download_runtime, start_web_view };
  void show_panel(const std::string& text, const std::string& button, PanelAction action);
  void close_panel();
  PanelAction panel_action_ = PanelAction::download_runtime;
  HWND panel_text_ = nullptr;
  HWND panel_button_ = nullptr;
  UniqueGdiObject<HFONT> panel_font_;
  UniqueGdiObject<HBRUSH> background_;
  IconPair icons_;
  RECT web_view_bounds_{};
  bool decorations_ = true;
  // Bounds applied to the hidden window asked for it maximised: its next show maximises it.
  bool maximize_on_show_ = false;
  std::unique_ptr<WebView> web_view_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

// What one notification of the tray icon asks of the program: `notification` is the low word of
// the callback's lparam under NOTIFYICON_VERSION_4 (NIN_SELECT, WM_CONTEXTMENU, ...).
struct TrayCallbackActions {
  bool activate = false;   // report TrayIconEvent::activate
  bool open_menu = false;  // open the icon's menu
  friend bool operator==(const TrayCallbackActions&, const TrayCallbackActions&) = default;
};
TrayCallbackActions tray_callback_actions(UINT notification);

// Where the icon's menu opens: under NOTIFYICON_VERSION_4 the callback's wparam carries the
// anchor, the pointer for a click and the icon itself for the keyboard, as signed coordinates.
POINT tray_menu_anchor(WPARAM wparam);

// Shell_NotifyIconW, or a stand-in of the tests.
using NotifyIconCall = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

// How an icon the taskbar refused (at logon Explorer may be too busy to answer in time, and
// NIM_ADD then fails although the icon may come later) is tried again.
struct TrayAddRetry {
  std::chrono::milliseconds interval{1000};
  int attempts = 300;  // five minutes
};

// The tray icon: Shell_NotifyIconW on a hidden top-level window of its own (message-only windows
// do not hear the taskbar's "TaskbarCreated" broadcast), its menu a popup menu built anew from
// the TrayMenu each time it opens.
class WinTray {
 public:
  // The icon is made from the built-in PNG, for the DPI of the taskbar, and again when that
  // changes. Errors: "create tray: {cause}", "default window icon: {cause}".
  static Result<std::unique_ptr<WinTray>> create(TrayOptions options, std::string icon_png,
                                                 NotifyIconCall notify = nullptr, TrayAddRetry retry = {});
  ~WinTray();
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  const std::string& id() const { return options_.id; }
  Status set_menu(TrayMenu menu);
  Status set_visible(bool visible);
  bool shown() const { return added_; }
  // Test seams: the icon shown in the area, and the large one of balloons, whose sizes the tray
  // tests (tests/shell/win_shell_test.cpp) check.
  HICON icon_for_tests() const { return icons_.small.get(); }
  HICON balloon_icon_for_tests() const { return icons_.large.get(); }
  // A balloon of the icon; Windows 10 and 11 show it as a toast. One shows at a time: a new one
  // takes the place of the last. `on_click` runs when the user clicks it.
  Status balloon(const std::string& title, const std::string& body, std::string key,
                 std::function<void()> on_click);
  // Takes the balloon with `key` away, if it is the one shown.
  Status withdraw_balloon(std::string_view key);
  HWND hwnd() const { return hwnd_; }
  // The popup menu as the user would see it; the caller destroys it. Item ids are 1..n in order.
  HMENU build_menu() const;

 private:
  WinTray(TrayOptions options, std::string icon_png, NotifyIconCall notify, TrayAddRetry retry)
      : options_(std::move(options)),
        icon_png_(std::move(icon_png)),
        notify_(std::move(notify)),
        retry_(retry) {}
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  Status add();
  // add(), and when the taskbar refused, again on a timer until it takes the icon.
  void add_or_retry();
  void retry_add();
  // Makes the icons anew when the DPI they were made for is no longer the taskbar's.
  void refresh_icons();
  void show_menu(POINT at);
  NOTIFYICONDATAW data() const;

  TrayOptions options_;
  std::string icon_png_;
  NotifyIconCall notify_;
  TrayAddRetry retry_;
  IconPair icons_;
  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  bool visible_ = true;
  bool added_ = false;
  int retries_left_ = 0;
  // The balloon shown last, until it goes.
  std::string balloon_key_;
  std::function<void()> balloon_click_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

class WinShellApp final : public App {
 public:
  WinShellApp(AppBuilder builder, ShellContext context);
  ~WinShellApp() override;

  Result<int> run();

  std::shared_ptr<AppProxy> proxy() override { return proxy_; }
  Result<Window*> create_window(WindowOptions options) override;
  Window* window(std::string_view label) override;
  std::vector<Window*> windows() override;
  using App::notify;
  Status notify(Notification notification) override;
  Status withdraw_notification(std::string_view key) override;
  Status open_url(const std::string& url) override;
  void request_exit(int code) override;
  Status create_tray(TrayOptions options) override;
  Status set_tray_menu(std::string_view id, TrayMenu menu) override;
  Status set_tray_visible(std::string_view id, bool visible) override;
  bool tray_shown() const override;
  Result<std::vector<Monitor>> monitors() override;
  Status show_message(const std::string& title, const std::string& text) override;
  Status ask(Question question, std::function<void(std::optional<bool> accepted)> done) override;
  std::vector<std::string> arguments() const override { return context_.arguments; }
  Result<std::filesystem::path> app_data_dir() const override;
  std::filesystem::path downloads_dir() const override;

  const ShellContext& context() const { return context_; }
  const AppBuilder& builder() const { return builder_; }
  // The built-in icon, at the system's DPI.
  HICON small_icon() const { return icons_.small.get(); }
  HICON large_icon() const { return icons_.large.get(); }
  // The random secret that marks the application world's messages (see win_webview.cpp).
  const std::string& app_channel_secret() const { return channel_secret_; }

 private:
  static LRESULT CALLBACK message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK session_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  // The session ends (WM_ENDSESSION): asks for the exit and keeps the loop turning until the exit
  // sequence has asked for it in turn, at most kEndSessionLimit.
  void end_session();
  // Takes the user's instance mutex (base/single_instance.h); false when another copy holds it and
  // this one ends, after the box that says so when that copy did not answer.
  bool claim_instance();
  void handle_exit_request(int code);

  AppBuilder builder_;
  ShellContext context_;
  std::shared_ptr<LoopProxy> proxy_;
  HWND message_window_ = nullptr;
  // Message-only windows hear no broadcast, so the end of the session comes to this one.
  WindowPtr session_window_;
  UniqueHandle instance_mutex_;
  UINT wake_message_ = 0;
  UINT show_message_ = 0;
  bool loop_ended_ = false;
  bool setup_done_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::optional<int> gave_way_code_;
  std::optional<std::string> setup_error_;
  IconPair icons_;
  std::optional<std::string> icon_error_;
  std::string channel_secret_;
  std::vector<std::unique_ptr<WinWindow>> windows_;
  std::unique_ptr<WinTray> tray_;

  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro::shell::win
