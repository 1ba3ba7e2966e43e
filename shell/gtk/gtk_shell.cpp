#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/activation.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/rendering.h"

#include <glib-unix.h>
#include <libnotify/notify.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <variant>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/single_instance.h"

namespace lumaro::shell {

Result<int> run_application(AppBuilder builder, ShellContext context) {
  // Every worker thread has been joined by the time run() returns, so nothing refers to the
  // application object any more when it goes.
  auto app = std::make_unique<gtk::GtkShellApp>(std::move(builder), std::move(context));
  return app->run();
}

namespace gtk {
namespace {

// The languages the spell checker uses: the user's locale names in the "en_US" form.
std::vector<std::string> spell_checking_languages() {
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string value = *name;
    if (value == "C" || value == "POSIX" || value.find_first_of(".@") != std::string::npos) continue;
    languages.push_back(value);
  }
  return languages;
}

// The loop drains the proxy's queue from an idle source; the source holds the proxy weakly.
gboolean run_posted_tasks(gpointer data) {
  if (auto proxy = static_cast<std::weak_ptr<LoopProxy>*>(data)->lock()) proxy->run_pending();
  return G_SOURCE_REMOVE;
}

void free_proxy_ref(gpointer data) { delete static_cast<std::weak_ptr<LoopProxy>*>(data); }

}  // namespace

Result<DecodedIcon> decode_window_icon(std::string_view png) {
  if (png.empty()) return fail("default window icon", "none was built in");
  GErrorPtr error;
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", out(error)));
  if (!loader) return fail("default window icon", error ? error->message : "no PNG loader");
  bool decoded = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                         png.size(), out(error));
  // Closing is needed either way; its own error only matters when the data was accepted.
  if (decoded) {
    decoded = gdk_pixbuf_loader_close(loader.get(), out(error));
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
  GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) return fail("default window icon", error ? error->message : "not a PNG image");
  const int size = gdk_pixbuf_get_width(pixbuf);
  if (size <= 0 || gdk_pixbuf_get_height(pixbuf) != size || !gdk_pixbuf_get_has_alpha(pixbuf) ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return fail("default window icon", "not a square RGBA image");
  }
  DecodedIcon icon;
  icon.pixbuf = GObjectPtr<GdkPixbuf>::retain(pixbuf);
  icon.size = size;
  // Rows may be padded in the pixbuf; the tray wants them packed.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.rgba.reserve(static_cast<size_t>(size) * size * 4);
  for (int row = 0; row < size; ++row) {
    icon.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<ptrdiff_t>(row) * stride,
                     static_cast<size_t>(size) * 4);
  }
  return icon;
}

GtkShellApp::GtkShellApp(AppBuilder builder, ShellContext context)
    : builder_(std::move(builder)), context_(std::move(context)), proxy_(std::make_shared<LoopProxy>()) {}

GtkShellApp::~GtkShellApp() {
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
  if (!application_) return fail("build application", "gtk_application_new failed");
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

bool GtkShellApp::claim_instance() {
  auto dir = app_data_dir();
  // Without a folder there is nothing to share; setup deals with that as it always has.
  if (!dir) return true;
  auto claim = lumaro::claim_instance(*dir, kShowAnswerLimit, instance_command(arguments()));
  if (!claim) {
    // A folder that cannot be locked (on a read-only file system, say) does not keep the program
    // from starting.
    log_line("[lumaro] instance lock: " + claim.error());
    return true;
  }
  if (auto* first = std::get_if<FirstInstance>(&*claim)) {
    instance_lock_ = std::move(first->lock);
    instance_server_ = std::move(first->server);
    if (first->listen_error) log_line("[lumaro] listen for other sessions: " + *first->listen_error);
    if (instance_server_) {
      instance_source_ = g_unix_fd_add(instance_server_->listen_fd(), G_IO_IN, &on_instance_connection, this);
    }
    return true;
  }
  if (std::holds_alternative<ShownElsewhere>(*claim)) {
    // As a start on the same bus: the running copy carries out the command, and this one ends
    // with 0.
    gave_way_code_ = 0;
    g_application_quit(G_APPLICATION(application_.get()));
    return false;
  }
  log_line("[lumaro] reach the copy in another session: " + std::get<RunningElsewhere>(*claim).cause);
  gave_way_code_ = kAlreadyRunningExitCode;
  show_already_running();
  return false;
}

void GtkShellApp::show_already_running() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", already_running_text(context_.product_name).c_str());
  if (dialog == nullptr) {
    g_application_quit(G_APPLICATION(application_.get()));
    return;
  }
  gtk_window_set_title(GTK_WINDOW(dialog), context_.product_name.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The box is this copy's one window: the application runs until it is dismissed.
  gtk_application_add_window(application_.get(), GTK_WINDOW(dialog));
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

gboolean GtkShellApp::on_instance_connection(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  for (int fd : self->instance_server_->accept_waiting()) {
    self->instance_requests_[fd] =
        g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_instance_request, self);
  }
  return G_SOURCE_CONTINUE;
}

gboolean GtkShellApp::on_instance_request(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  const InstanceServer::Heard heard = self->instance_server_->read(fd);
  if (heard.more) return G_SOURCE_CONTINUE;
  self->instance_requests_.erase(fd);
  // A start in another session, heard as GApplication hears one on this bus.
  if (heard.command && self->setup_done_ && self->builder_.second_instance)
    self->builder_.second_instance(*self, *heard.command);
  return G_SOURCE_REMOVE;
}

void GtkShellApp::stop_instance_server() {
  for (const auto& [fd, source] : instance_requests_) g_source_remove(source);
  instance_requests_.clear();
  if (instance_source_ != 0) g_source_remove(instance_source_);
  instance_source_ = 0;
  instance_server_.reset();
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

void GtkShellApp::add_instance_action() {
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(kInstanceAction, G_VARIANT_TYPE_STRING));
  connections_.push_back(connect_signal(action.get(), "activate", &on_instance_action, this));
  g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
}

void GtkShellApp::on_instance_action(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  const auto command = parse_instance_command(g_variant_get_string(parameter, nullptr));
  if (command && self->setup_done_ && self->builder_.second_instance)
    self->builder_.second_instance(*self, *command);
}

gint GtkShellApp::on_local_options(GApplication* application, GVariantDict*, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // A second start that asks for more than the window sends its command as an action, and ends
  // with 0 as a plain second start does; anything else goes on (-1) as GApplication would.
  const InstanceCommand command = instance_command(self->arguments());
  if (command == InstanceCommand::show) return -1;
  // Registering is what GApplication does next anyway; it tells whether a copy runs on this bus.
  if (!g_application_register(application, nullptr, nullptr) || !g_application_get_is_remote(application)) {
    return -1;
  }
  // The call carries this start's activation token, as a plain second start's does.
  g_action_group_activate_action(G_ACTION_GROUP(application), kInstanceAction,
                                 g_variant_new_string(std::string(instance_command_name(command)).c_str()));
  return 0;
}

void GtkShellApp::on_remote_action(GSimpleAction* action, GVariant* parameter, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  const std::string name = g_action_get_name(G_ACTION(action));
  const std::string payload = json_quote(g_variant_get_string(parameter, nullptr));
  for (const RemoteAction& remote : self->builder_.remote_actions) {
    if (remote.name == name) self->emit(remote.event, payload);
  }
}

void GtkShellApp::on_query_end(GtkApplication*, gpointer data) {
  static_cast<GtkShellApp*>(data)->handle_exit_request(0);
}

gboolean GtkShellApp::on_exit_signal(gpointer data) {
  static_cast<GtkShellApp*>(data)->handle_exit_request(0);
  return G_SOURCE_CONTINUE;
}

void GtkShellApp::request_exit(int code) { handle_exit_request(code); }

Status GtkShellApp::create_tray(TrayOptions options) {
  if (window_icon_.rgba.empty()) return fail(window_icon_error_.value_or("default window icon"));
  if (tray_) return fail("create tray", "a tray icon exists already");
  GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(application_.get()));
  auto tray = GtkTray::create(connection, std::move(options), window_icon_.rgba, window_icon_.size);
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  return ok();
}

Status GtkShellApp::set_tray_menu(std::string_view id, TrayMenu menu) {
  if (!tray_ || tray_->id() != id) return ok();
  return tray_->set_menu(std::move(menu));
}

Status GtkShellApp::set_tray_visible(std::string_view id, bool visible) {
  if (!tray_ || tray_->id() != id) return fail("tray icon", "no tray icon " + std::string(id));
  return tray_->set_visible(visible);
}

bool GtkShellApp::tray_shown() const { return tray_ && tray_->shown(); }

Result<std::vector<Monitor>> GtkShellApp::monitors() {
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

Status GtkShellApp::show_message(const std::string& title, const std::string& text) {
  // No owner window: the box stands on its own, as the update messages may come while the main
  // window is hidden. It is not modal and nothing waits for it; it destroys itself when dismissed.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  if (dialog == nullptr) return fail("message box", "gtk_message_dialog_new failed");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return ok();
}

Status GtkShellApp::ask(Question question, std::function<void(std::optional<bool> accepted)> done) {
  // As the message box: no owner, not modal, gone once answered.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", question.text.c_str());
  if (dialog == nullptr) return fail("question box", "gtk_message_dialog_new failed");
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.decline.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  using Done = std::function<void(std::optional<bool>)>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        // Taken first: a box destroyed by the answer must not answer twice.
        Done done = std::exchange(*static_cast<Done*>(data), nullptr);
        gtk_widget_destroy(GTK_WIDGET(box));
        if (!done) return;
        if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
          done(response == GTK_RESPONSE_ACCEPT);
        } else {
          done(std::nullopt);
        }
      }),
      new Done(std::move(done)),
      [](gpointer data, GClosure*) {
        // A box that went without a response (the application ended).
        auto* done = static_cast<Done*>(data);
        if (*done) (*done)(std::nullopt);
        delete done;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return ok();
}

void GtkShellApp::handle_exit_request(int code) {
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

App::ListenerId GtkShellApp::listen(const std::string& event,
                                    std::function<void(const std::string&)> handler) {
  return listeners_.add(event, std::move(handler));
}

void GtkShellApp::emit(const std::string& event, const std::string& payload_json) {
  listeners_.emit(event, payload_json);
}

namespace {

using ActionHandler = std::shared_ptr<std::function<void(const std::string&)>>;

void on_notification_action(NotifyNotification* notification, char* id, gpointer data) {
  // The server's activation token lets the window that the choice brings up take the focus.
  use_activation_token(notify_notification_get_activation_token(notification));
  // A copy: the handler may replace the notification's own.
  ActionHandler handler = *static_cast<ActionHandler*>(data);
  if (*handler) (*handler)(id != nullptr ? id : "");
}

// Notification texts are plain text, but a server that offers "body-markup" reads the body as
// markup: there it is escaped, so that "Q&A <Room 5>" shows as written and a page's text cannot
// add links or pictures.
std::string body_for_server(const std::string& body) {
  GList* caps = notify_get_server_caps();
  const bool markup = g_list_find_custom(caps, "body-markup", [](gconstpointer cap, gconstpointer wanted) {
                        return g_strcmp0(static_cast<const char*>(cap), static_cast<const char*>(wanted));
                      }) != nullptr;
  g_list_free_full(caps, g_free);
  if (!markup) return body;
  GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
  return escaped.get();
}

void add_action(NotifyNotification* notification, const char* id, const char* label,
                const ActionHandler& handler) {
  notify_notification_add_action(notification, id, label, &on_notification_action, new ActionHandler(handler),
                                 [](gpointer data) { delete static_cast<ActionHandler*>(data); });
}

}  // namespace

Status GtkShellApp::notify(Notification notification) {
  auto live = notification.key.empty()
                  ? live_notifications_.end()
                  : std::ranges::find(live_notifications_, notification.key, &LiveNotification::key);
  GObjectPtr<NotifyNotification> shown;
  ActionHandler on_action;
  const std::string body = body_for_server(notification.body);
  if (live != live_notifications_.end()) {
    // The same notification object, shown again, keeps its id: the server replaces it in place.
    shown = live->shown;
    on_action = live->on_action;
    notify_notification_update(shown.get(), notification.title.c_str(), body.c_str(),
                               context_.identifier.c_str());
    notify_notification_clear_actions(shown.get());
    *on_action = std::move(notification.on_action);
  } else {
    shown = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(notification.title.c_str(), body.c_str(), context_.identifier.c_str()));
    if (!shown) return fail("notify", "notify_notification_new failed");
    // The desktop entry names the application to servers that group or style by it.
    notify_notification_set_hint(shown.get(), "desktop-entry",
                                 g_variant_new_string(context_.identifier.c_str()));
    on_action = std::make_shared<std::function<void(const std::string&)>>(std::move(notification.on_action));
  }
  if (notification.clickable) add_action(shown.get(), "default", "Open", on_action);
  for (const Notification::Action& action : notification.actions)
    add_action(shown.get(), action.id.c_str(), action.label.c_str(), on_action);
  GErrorPtr error;
  if (!notify_notification_show(shown.get(), out(error))) return fail("notify", error_text(error));
  const bool answers = notification.clickable || !notification.actions.empty() || !notification.key.empty();
  if (live == live_notifications_.end() && answers) {
    // A choice is heard, and a key found, only while the notification lives: it is kept until the
    // server closes it.
    g_signal_connect(shown.get(), "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer data) {
                       auto& live = static_cast<GtkShellApp*>(data)->live_notifications_;
                       std::erase_if(live, [closed](const auto& n) { return n.shown.get() == closed; });
                     }),
                     this);
    live_notifications_.push_back({std::move(notification.key), std::move(shown), std::move(on_action)});
  }
  return ok();
}

Status GtkShellApp::withdraw_notification(std::string_view key) {
  auto live = std::ranges::find(live_notifications_, key, &LiveNotification::key);
  if (key.empty() || live == live_notifications_.end()) return ok();
  GObjectPtr<NotifyNotification> shown = std::move(live->shown);
  g_signal_handlers_disconnect_by_data(shown.get(), this);
  live_notifications_.erase(live);
  GErrorPtr error;
  if (!notify_notification_close(shown.get(), out(error)))
    return fail("withdraw notification", error_text(error));
  return ok();
}

Status GtkShellApp::open_url(const std::string& url) {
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

WebKitWebContext* GtkShellApp::web_context_for(const WindowOptions& options) {
  if (web_context_) return web_context_.get();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (!options.data_dir.empty()) {
    std::string data = options.data_dir.string();
    std::string cache = (options.data_dir / "cache").string();
    manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(nullptr));
  }
  web_context_ =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* context = web_context_.get();

  // The engine's cookies last one run: without persistent storage they stay in memory. The
  // application's cookie file is the one copy of the session kept between runs, so emptying or
  // deleting it signs the user out. The store earlier versions kept here still holds a session;
  // nothing reads it any more, so a failed removal does no harm.
  if (!options.data_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options.data_dir / "cookies.sqlite", ignored);
  }

  // Web content runs in the engine's bubblewrap sandbox: its own mount, user, PID and IPC
  // namespaces, the file system read-only and without the user's files, and the session bus only
  // through a filtering proxy. It must be switched on before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The web processes connect to the display too; a Wayland socket given by its path is bound
  // where it is, read-write, or they end at once and take the application with them.
  const char* wayland_display = g_getenv("WAYLAND_DISPLAY");
  if (auto socket = wayland_socket_outside_runtime_dir(wayland_display != nullptr ? wayland_display : ""))
    webkit_web_context_add_path_to_sandbox(context, socket->c_str(), FALSE);
  webkit_web_context_register_uri_scheme(context, kAppScheme, &serve_app_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Local: remote pages can neither load nor navigate to the application's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);

  // Loading the dictionaries takes tens of milliseconds that nothing at start needs: it waits until
  // the loop has nothing else to do, which it first has while the session is being restored.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) {
        auto* idle_context = static_cast<WebKitWebContext*>(data);
        webkit_web_context_set_spell_checking_enabled(idle_context, TRUE);
        auto languages = spell_checking_languages();
        std::vector<const char*> language_ptrs;
        for (const auto& language : languages) language_ptrs.push_back(language.c_str());
        language_ptrs.push_back(nullptr);
        webkit_web_context_set_spell_checking_languages(idle_context, language_ptrs.data());
        return G_SOURCE_REMOVE;
      },
      g_object_ref(context), g_object_unref);

  notification_origins_ = options.notification_origins;
  connections_.push_back(connect_signal(context, "download-started", &on_download_started, this));
  connections_.push_back(connect_signal(context, "initialize-notification-permissions",
                                        &on_initialize_notification_permissions, this));
  return context;
}

void GtkShellApp::on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  GList* allowed = nullptr;
  for (const auto& origin : self->notification_origins_) {
    if (WebKitSecurityOrigin* security_origin = webkit_security_origin_new_for_uri(origin.c_str())) {
      allowed = g_list_prepend(allowed, security_origin);
    }
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

void GtkShellApp::serve_app_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  auto it = self->context_.pages.find(path);
  if (it == self->context_.pages.end()) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application page %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
      it->second.data(), static_cast<gssize>(it->second.size()), nullptr));
  const char* mime = g_str_has_suffix(path.c_str(), ".html") ? "text/html" : "application/octet-stream";
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(it->second.size()), mime);
}

Result<Window*> GtkShellApp::create_window(WindowOptions options) {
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
  for (auto& window : windows_) {
    if (!window->destroyed() && window->label() == label) return window.get();
  }
  return nullptr;
}

std::vector<Window*> GtkShellApp::windows() {
  std::vector<Window*> result;
  for (auto& window : windows_) {
    if (!window->destroyed()) result.push_back(window.get());
  }
  return result;
}

GtkWebWindow* GtkShellApp::window_for_view(WebKitWebView* view) {
  for (auto& window : windows_) {
    if (!window->destroyed() && window->web_view() == view) return window.get();
  }
  return nullptr;
}

void GtkShellApp::dispatch_window_event(GtkWebWindow& window, WindowEvent& event) {
  for (auto& handler : builder_.window_event_handlers) handler(*this, window, event);
}

void GtkShellApp::dispatch_page_load(GtkWebWindow& window, PageLoadEvent event, const std::string& url) {
  if (auto client = window.client()) client->on_page_load(window, event, url);
  for (auto& hook : builder_.page_load_hooks) hook(*this, window, event, url);
}

namespace {

struct DownloadWatch {
  GtkShellApp* app;
  bool failed = false;
};

GtkWebWindow* window_of(GtkShellApp& app, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  return view != nullptr ? app.window_for_view(view) : nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  GtkWebWindow* window = window_of(*watch->app, download);
  auto client = window != nullptr ? window->client() : nullptr;
  if (!client) return FALSE;
  std::string path =
      client->on_download_requested({download_url(download), suggested != nullptr ? suggested : ""});
  auto value = path.empty() ? std::nullopt : compat::download_destination_value(path);
  if (!value) {
    // Never the engine's own choice of a place: that could replace a file. The empty file that
    // reserved the name goes again.
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file exists already: the program reserved the name by creating it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, value->c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadWatch*>(data)->failed = true;
}

// "finished" follows "failed" too, so the outcome is reported once, here.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  GtkWebWindow* window = window_of(*watch->app, download);
  auto client = window != nullptr ? window->client() : nullptr;
  if (!client) return;
  DownloadFinished finished;
  finished.url = download_url(download);
  finished.path = compat::download_destination_path(webkit_download_get_destination(download));
  finished.success = !watch->failed;
  client->on_download_finished(finished);
}

void free_download_watch(gpointer data, GClosure*) { delete static_cast<DownloadWatch*>(data); }

}  // namespace

void GtkShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // One watch per download, freed with the last of its handlers when the download goes away.
  auto* watch = new DownloadWatch{self, false};
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), watch,
                        &free_download_watch, GConnectFlags(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch);
}

}  // namespace gtk
}  // namespace lumaro::shell
