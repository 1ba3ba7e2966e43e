// GtkShellApp's life: the GApplication and its loop, setup, the exit sequence, the remote actions,
// the windows, the tray and the monitors. The other concerns of the application object have a file
// each (gtk_instance.cpp, gtk_dialogs.cpp, gtk_notifications.cpp, gtk_web_context.cpp,
// gtk_downloads.cpp).
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <csignal>

#include "base/paths.h"

namespace lumaro::shell {

Result<int> run_application(AppBuilder builder, ShellContext context) {
  // Every worker thread has been joined by the time run() returns, so nothing refers to the
  // application object any more when it goes.
  auto app = std::make_unique<gtk::GtkShellApp>(std::move(builder), std::move(context));
  return app->run();
}

namespace gtk {
namespace {

// The loop drains the proxy's queue from an idle source; the source holds the proxy weakly.
gboolean run_posted_tasks(gpointer data) {
  if (auto proxy = static_cast<std::weak_ptr<LoopProxy>*>(data)->lock()) proxy->run_pending();
  return G_SOURCE_REMOVE;
}

void free_proxy_ref(gpointer data) { delete static_cast<std::weak_ptr<LoopProxy>*>(data); }

}  // namespace

GtkShellApp::GtkShellApp(AppBuilder builder, ShellContext context)
    : builder_(std::move(builder)), context_(std::move(context)), proxy_(std::make_shared<LoopProxy>()) {}

GtkShellApp::~GtkShellApp() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  for (auto& notification : live_notifications_)
    g_signal_handlers_disconnect_by_data(notification.shown.get(), this);
  live_notifications_.clear();
  stop_instance_server();
  tray_.reset();
  for (guint source : signal_sources_) g_source_remove(source);
  connections_.clear();
  windows_.clear();
  // Last of all: every save of this copy is over, so the folder may pass to the next one.
  instance_lock_.reset();
}

Result<int> GtkShellApp::run() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  proxy_->attach(*this, [weak = std::weak_ptr<LoopProxy>(proxy_)] {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted_tasks, new std::weak_ptr<LoopProxy>(weak),
                    &free_proxy_ref);
  });
  // The window's WM_CLASS (X11) and app id (Wayland) are the application id, which also names the
  // desktop entry: that is how docks and task bars group the window under the entry's icon.
  // (GTK sets the class from the program name while it starts up, so it is set again in "activate".)
  g_set_prgname(context_.identifier.c_str());
  application_ = GObjectPtr<GtkApplication>::adopt(
      gtk_application_new(context_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  if (!application_) return fail("build application", "the GTK application could not be made");
  g_object_set(application_.get(), "register-session", TRUE, nullptr);
  connections_.push_back(connect_signal(application_.get(), "activate", &on_activate, this));
  connections_.push_back(connect_signal(application_.get(), "handle-local-options", &on_local_options, this));
  connections_.push_back(connect_signal(application_.get(), "query-end", &on_query_end, this));
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(signal_number, &on_exit_signal, this));
  }
  add_remote_actions();
  add_instance_action();
  notify_init(context_.product_name.c_str());
  // The desktop's view of the network: the program retries a failed page when it comes back.
  connections_.push_back(
      connect_signal(g_network_monitor_get_default(), "network-changed", &on_network_changed, this));

  // GApplication would read the program's own arguments as files to open. The application is
  // unique on the session bus under its id: a second start only activates the running one (whose
  // "activate" handler hears of it) and returns 0 here at once. A start on another bus (another
  // session of the same user) is caught by the per-user folder's lock in "activate".
  g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
  loop_ended_ = true;
  // Copies started elsewhere from now on find nobody listening, at once, rather than wait for an
  // answer that would not come.
  stop_instance_server();

  // Shutdown, in this order: posts fail from now on and queued tasks are dropped, which wakes
  // every worker waiting for the UI thread; the program releases what else its workers wait for;
  // then every worker is joined, so none can outlive the windows and the application.
  proxy_->close();
  if (setup_done_ && builder_.loop_ended) builder_.loop_ended(*this);
  proxy_->join_workers();

  // Windows go before the loop's objects, while GTK can still tear them down in order.
  for (auto& window : windows_) window->destroy();
  windows_.clear();
  notify_uninit();
  if (gave_way_code_) return *gave_way_code_;
  if (setup_error_) return fail("Failed to setup app", *setup_error_);
  return exit_code_;
}

void GtkShellApp::on_activate(GtkApplication* application, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (self->setup_done_) {
    // Another start of the program, forwarded by GApplication to this running instance. (A start
    // with another command than show sends it as the "instance-command" action instead.)
    if (self->builder_.second_instance) self->builder_.second_instance(*self, InstanceCommand::show);
    return;
  }
  // The box about the other session's copy is up already.
  if (self->gave_way_code_) return;
  if (!self->claim_instance()) return;
  self->setup_done_ = true;
  gdk_set_program_class(self->context_.identifier.c_str());
  // A tray application lives on while its window is hidden or gone.
  g_application_hold(G_APPLICATION(application));

  // The tray needs the same pixels; without them setup fails when it creates the tray.
  if (auto icon = decode_window_icon(self->context_.default_window_icon_png)) {
    gtk_window_set_default_icon(icon->pixbuf.get());
    self->window_icon_ = std::move(*icon);
  } else {
    self->window_icon_error_ = icon.error();
  }

  if (self->builder_.setup) {
    auto status = self->builder_.setup(*self);
    if (!status) {
      self->setup_error_ = status.error();
      g_application_release(G_APPLICATION(application));
      g_application_quit(G_APPLICATION(application));
      return;
    }
  }
  // The program hears the network's state once at the start, then whenever it may have changed.
  if (self->builder_.network_changed) {
    self->builder_.network_changed(
        *self, g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE);
  }
}

void GtkShellApp::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (self->setup_done_ && self->builder_.network_changed)
    self->builder_.network_changed(*self, available != FALSE);
}

void GtkShellApp::add_remote_actions() {
  for (const RemoteAction& remote : builder_.remote_actions) {
    auto action =
        GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(remote.name.c_str(), G_VARIANT_TYPE_STRING));
    connections_.push_back(connect_signal(action.get(), "activate", &on_remote_action, this));
    g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
  }
}

void GtkShellApp::on_remote_action(GSimpleAction* action, GVariant* parameter, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  const std::string name = g_action_get_name(G_ACTION(action));
  const std::string value = g_variant_get_string(parameter, nullptr);
  for (const RemoteAction& remote : self->builder_.remote_actions) {
    if (remote.name == name && remote.handler) remote.handler(*self, value);
  }
}

void GtkShellApp::on_query_end(GtkApplication*, gpointer data) {
  static_cast<GtkShellApp*>(data)->handle_exit_request(0);
}

gboolean GtkShellApp::on_exit_signal(gpointer data) {
  static_cast<GtkShellApp*>(data)->handle_exit_request(0);
  return G_SOURCE_CONTINUE;
}

void GtkShellApp::request_exit(int code) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  handle_exit_request(code);
}

Status GtkShellApp::create_tray(TrayOptions options) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_icon_.rgba.empty()) return fail(window_icon_error_.value_or("default window icon"));
  if (tray_) return fail("create tray", "a tray icon exists already");
  GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(application_.get()));
  tray_ = LUMARO_TRY(GtkTray::create(connection, std::move(options), window_icon_.rgba, window_icon_.size));
  return ok();
}

Status GtkShellApp::set_tray_menu(std::string_view id, TrayMenu menu) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!tray_ || tray_->id() != id) return ok();
  return tray_->set_menu(std::move(menu));
}

Status GtkShellApp::set_tray_visible(std::string_view id, bool visible) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!tray_ || tray_->id() != id) return fail("tray icon", "no tray icon " + std::string(id));
  return tray_->set_visible(visible);
}

bool GtkShellApp::tray_shown() const {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return tray_ && tray_->shown();
}

Result<std::vector<Monitor>> GtkShellApp::monitors() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  std::vector<Monitor> found;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return found;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    // Where the desktop publishes no work area (Wayland), this is the monitor's whole screen.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    found.push_back(
        {ScreenRect{area.x, area.y, area.width, area.height}, gdk_monitor_is_primary(monitor) != FALSE});
  }
  return found;
}

void GtkShellApp::handle_exit_request(int code) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (loop_ended_) return;
  // A copy that gave way to another session's has nothing to save, and keeps its exit code.
  if (gave_way_code_) {
    g_application_quit(G_APPLICATION(application_.get()));
    return;
  }
  ExitRequest request{code, false};
  if (builder_.exit_requested) builder_.exit_requested(*this, request);
  if (request.prevent_exit) return;
  exit_code_ = request.code;
  g_application_quit(G_APPLICATION(application_.get()));
}

Status GtkShellApp::open_url(const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!is_openable_url(url)) return fail("open", "scheme not allowed");
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, out(error)))
    return fail("open", error_text(error));
  return ok();
}

Result<std::filesystem::path> GtkShellApp::app_data_dir() const {
  return lumaro::app_data_dir(context_.identifier, process_env());
}

std::filesystem::path GtkShellApp::downloads_dir() const { return lumaro::downloads_dir(process_env()); }

Result<Window*> GtkShellApp::create_window(WindowOptions options) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!proxy_->on_ui_thread()) return fail("create window", "not on the UI thread");
  if (window(options.label) != nullptr)
    return fail("create window", "a window labelled `" + options.label + "` already exists");
  WebKitWebContext* context = web_context_for(options);
  auto created = std::make_unique<GtkWebWindow>(*this, std::move(options), context);
  Window* result = created.get();
  gtk_application_add_window(application_.get(),
                             GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(created->web_view()))));
  windows_.push_back(std::move(created));
  return result;
}

Window* GtkShellApp::window(std::string_view label) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  for (auto& window : windows_) {
    if (!window->destroyed() && window->label() == label) return window.get();
  }
  return nullptr;
}

std::vector<Window*> GtkShellApp::windows() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  std::vector<Window*> result;
  for (auto& window : windows_) {
    if (!window->destroyed()) result.push_back(window.get());
  }
  return result;
}

GtkWebWindow* GtkShellApp::window_for_view(WebKitWebView* view) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  for (auto& window : windows_) {
    if (!window->destroyed() && window->web_view() == view) return window.get();
  }
  return nullptr;
}

void GtkShellApp::dispatch_window_event(GtkWebWindow& window, WindowEvent& event) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  for (auto& handler : builder_.window_event_handlers) handler(*this, window, event);
}

void GtkShellApp::dispatch_page_load(GtkWebWindow& window, PageLoadEvent event, const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (auto client = window.client()) client->on_page_load(window, event, url);
  for (auto& hook : builder_.page_load_hooks) hook(*this, window, event, url);
}

}  // namespace gtk
}  // namespace lumaro::shell
