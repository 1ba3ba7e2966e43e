// The GTK 3 + WebKitGTK 4.1 backend of the shell. Internal to shell/gtk/: the rest of the program
// sees only shell/shell.h.
//
// GtkShellApp is one object with a file per concern: gtk_shell.cpp its life (the GApplication and
// its loop, setup, the exit sequence, remote actions, windows, tray, monitors), gtk_instance.cpp one
// copy per user, gtk_dialogs.cpp the message and question boxes, gtk_notifications.cpp libnotify,
// gtk_web_context.cpp the web context and its sandbox, gtk_downloads.cpp the downloads, and
// gtk_icon.cpp the decoded window icon. GtkWebWindow lives in gtk_window.cpp, its cookie calls in
// gtk_cookies.cpp.
//
// The application object and each window belong to the UI thread that made them, and their UI-only
// methods assert it (shell/sequence_checker.h); the application object is made on the thread that
// then runs its loop.
#pragma once

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/single_instance.h"
#include "shell/double_click.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/loop_proxy.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"

namespace lumaro::shell::gtk {

class GtkShellApp;

// The built-in window icon, decoded once: GTK wants a pixbuf, the tray packed RGBA rows.
struct DecodedIcon {
  GObjectPtr<GdkPixbuf> pixbuf;
  std::string rgba;
  int size = 0;
};
// Errors: "default window icon: {cause}" for no image, an undecodable one or one that is not a
// square RGBA image.
Result<DecodedIcon> decode_window_icon(std::string_view png);

// The custom URI scheme that serves the application's own pages (kAppPageOrigin) from the
// executable.
inline constexpr const char* kAppScheme = "lumaro";

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkShellApp& app, WindowOptions options, WebKitWebContext* context);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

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

  WebKitWebView* web_view() const { return web_view_; }
  // The web view's client while it lives; nullptr once it is gone, or when it was never given.
  std::shared_ptr<WebViewClient> client() const { return options_.client.lock(); }
  bool destroyed() const { return window_ == nullptr; }

 private:
  // Signal handlers; `self` is the GtkWebWindow.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_zoom_level(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification*, gpointer self);
  static gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery*, gpointer self);
  static void on_app_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                 GTlsCertificateFlags errors, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_still_unresponsive(gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);

  void build_resize_grips(GtkWidget* overlay);
  bool in_drag_strip(double x, double y) const;
  void toggle_maximized();
  void dispatch(WindowEvent::Kind kind);
  void report_responsiveness(Responsiveness state);
  void stop_unresponsive_reports();
  // Ends the web process if it does not answer, so that the next load gets a new one.
  void end_stuck_process();

  GtkShellApp& app_;
  std::string label_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* web_view_ = nullptr;
  GObjectPtr<GtkCssProvider> background_css_;
  std::vector<GtkWidget*> grips_;
  std::vector<SignalConnection> connections_;
  bool maximized_ = false;
  bool minimized_ = false;
  // Repeats the engine's one report of an unresponsive web process until it answers again.
  guint unresponsive_source_ = 0;
  // end_stuck_process() ended the web process: its end is no crash to report.
  bool ending_stuck_process_ = false;
  // The page's notifications that are shown, by the engine's id, until they close.
  std::map<uint64_t, GObjectPtr<WebKitNotification>> notifications_;

  // A primary press in the drag strip, waiting for the pointer to move far enough to be a drag.
  struct PendingDrag {
    int button = 0;
    int x_root = 0, y_root = 0;
    double x = 0, y = 0;
  };
  std::optional<PendingDrag> pending_drag_;
  // The presses on the drag strip, counted into double clicks on Wayland (on_button_press).
  DoubleClick strip_clicks_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

class GtkShellApp final : public App {
 public:
  GtkShellApp(AppBuilder builder, ShellContext context);
  ~GtkShellApp() override;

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
  const std::vector<std::string>& notification_origins() const { return notification_origins_; }
  Result<std::filesystem::path> app_data_dir() const override;
  std::filesystem::path downloads_dir() const override;

  // Called by the windows on the UI thread.
  void dispatch_window_event(GtkWebWindow& window, WindowEvent& event);
  void dispatch_page_load(GtkWebWindow& window, PageLoadEvent event, const std::string& url);
  GtkWebWindow* window_for_view(WebKitWebView* view);
  const ShellContext& context() const { return context_; }

 private:
  static void on_activate(GtkApplication*, gpointer self);
  // The action through which a second start on this bus sends a command other than show.
  static constexpr const char* kInstanceAction = "instance-command";
  void add_instance_action();
  static void on_instance_action(GSimpleAction* action, GVariant* parameter, gpointer self);
  // GApplication's look at the start before it registers: where a second start asks for more than
  // the window, sends the command to the running copy and ends the start.
  static gint on_local_options(GApplication* application, GVariantDict* options, gpointer self);
  static gboolean on_instance_connection(gint fd, GIOCondition, gpointer self);
  static gboolean on_instance_request(gint fd, GIOCondition, gpointer self);
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self);
  static void on_remote_action(GSimpleAction* action, GVariant* parameter, gpointer self);
  static void on_query_end(GtkApplication*, gpointer self);
  static gboolean on_exit_signal(gpointer self);
  static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer self);
  static void on_initialize_notification_permissions(WebKitWebContext*, gpointer self);
  static void serve_app_page(WebKitURISchemeRequest* request, gpointer self);

  WebKitWebContext* web_context_for(const WindowOptions& options);
  void handle_exit_request(int code);
  void add_remote_actions();
  // Takes the per-user folder for this copy; false when another session's copy holds it, and this
  // one ends without setting up.
  bool claim_instance();
  void show_already_running();
  void stop_instance_server();

  AppBuilder builder_;
  ShellContext context_;
  std::shared_ptr<LoopProxy> proxy_;
  bool loop_ended_ = false;
  GObjectPtr<GtkApplication> application_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::vector<std::string> notification_origins_;
  std::vector<std::unique_ptr<GtkWebWindow>> windows_;
  std::vector<SignalConnection> connections_;
  std::vector<guint> signal_sources_;
  std::unique_ptr<GtkTray> tray_;
  DecodedIcon window_icon_;
  std::optional<std::string> window_icon_error_;
  std::optional<std::string> setup_error_;
  bool setup_done_ = false;
  int exit_code_ = 0;

  // The per-user folder's lock, held until the application object goes (after every save), and
  // the socket at which copies started in other sessions reach this one, with the loop's sources
  // that watch it and its connections.
  std::optional<InstanceLock> instance_lock_;
  std::unique_ptr<InstanceServer> instance_server_;
  guint instance_source_ = 0;
  std::map<int, guint> instance_requests_;
  // This copy found another session's copy holding the folder and ends with this code.
  std::optional<int> gave_way_code_;

  // Notifications that can still be clicked or replaced, until their server closes them.
  struct LiveNotification {
    std::string key;
    GObjectPtr<NotifyNotification> shown;
    // What the user's choice runs; replaced with the notification's text.
    std::shared_ptr<std::function<void(const std::string&)>> on_action;
  };
  std::vector<LiveNotification> live_notifications_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

// Conversions between the engine's cookies and the plain record (gtk_cookies.cpp).
WebViewCookie to_webview_cookie(SoupCookie* cookie);
SoupCookie* to_soup_cookie(const WebViewCookie& cookie);  // caller frees with soup_cookie_free

}  // namespace lumaro::shell::gtk
