#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/rendering.h"

namespace lumaro::shell::gtk {
namespace {

// The undecorated window is resized from a border this wide; corners take a larger square.
constexpr int kResizeBorder = 5;
constexpr int kResizeCorner = 10;

// The script world of ScriptWorld::app.
constexpr const char* kAppWorld = "lumaro-app";

// While the web process does not answer, its report comes again this often (as WebView2 repeats
// its own).
constexpr guint kUnresponsiveRepeatSeconds = 5;

// Null stands for the page's own script world, so evaluate_script passes the result on without a
// case of its own.
const char* world_name(ScriptWorld world) { return world == ScriptWorld::app ? kAppWorld : nullptr; }

// GLib error codes have a meaning within their domain alone, so the domain is compared before any
// code is looked at. A null error, an unknown domain and an I/O code not listed here all end as
// `other`.
LoadError::Kind load_error_kind(const GError* error) {
  if (error == nullptr) return LoadError::Kind::other;
  if (error->domain == G_RESOLVER_ERROR) return LoadError::Kind::name_resolution;
  if (error->domain == G_TLS_ERROR) return LoadError::Kind::tls;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return LoadError::Kind::interrupted;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadError::Kind::network_unreachable;
      // A timeout is kept apart from a refused or broken connection, because nothing answered in
      // the first case while the second had a peer or a started transfer.
      case G_IO_ERROR_TIMED_OUT:
        return LoadError::Kind::timeout;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_PARTIAL_INPUT:
        return LoadError::Kind::connection;
      default:
        break;
    }
  }
  return LoadError::Kind::other;
}

// One certificate can fail in several ways at once, so each flag is tested on its own and the
// results keep the order of the tests. BAD_IDENTITY together with EXPIRED gives wrong_name, then
// expired.
std::vector<LoadError::Certificate> certificate_problems(GTlsCertificateFlags flags) {
  using C = LoadError::Certificate;
  std::vector<C> problems;
  if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) problems.push_back(C::unknown_authority);
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) problems.push_back(C::wrong_name);
  if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) problems.push_back(C::not_yet_valid);
  if (flags & G_TLS_CERTIFICATE_EXPIRED) problems.push_back(C::expired);
  if (flags & G_TLS_CERTIFICATE_REVOKED) problems.push_back(C::revoked);
  if (flags & G_TLS_CERTIFICATE_INSECURE) problems.push_back(C::insecure);
  // The list is never empty: a flag without a counterpart here, such as a generic error, still
  // yields one entry for the program to show.
  if (problems.empty()) problems.push_back(C::other);
  return problems;
}

// Returned as std::unexpected so that the same value converts to a Status and to a Result of
// whatever type the calling method has.
std::unexpected<std::string> gone() { return fail("window", "destroyed"); }

// One resize handle: where it sits in the overlay, how large it is, and which edge the window
// manager is told to drag.
struct Grip {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign;
  GtkAlign valign;
  int width;   // -1: stretch
  int height;  // -1: stretch
};

// Edges come before corners because a later overlay child lies above an earlier one. The edge
// strips run the full length of each side, so a corner square overlaps the ends of two of them and
// has to be on top to get the press.
constexpr Grip kGrips[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kResizeBorder},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kResizeBorder},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, kResizeBorder, -1},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, kResizeBorder, -1},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, kResizeCorner, kResizeCorner},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, kResizeCorner, kResizeCorner},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, kResizeCorner, kResizeCorner},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, kResizeCorner, kResizeCorner},
};

void on_grip_realize(GtkWidget* grip, gpointer cursor_name) {
  // A windowless event box draws into the overlay's own window for this child, which covers
  // exactly the grip; the cursor goes there.
  GdkWindow* window = gtk_widget_get_window(grip);
  // Without a window there is nothing to put a cursor on.
  if (window == nullptr) return;
  auto cursor = GObjectPtr<GdkCursor>::adopt(
      gdk_cursor_new_from_name(gtk_widget_get_display(grip), static_cast<const char*>(cursor_name)));
  // The GDK window takes its own reference, so the adopted one may be released on return. If the
  // theme has no cursor of that name the pointer is null, and the grip shows its parent's cursor.
  gdk_window_set_cursor(window, cursor.get());
}

// Hands the resize to the window manager, which follows the pointer from here on; no motion or
// release handler is needed on the grip. The press is given in root coordinates because the window
// manager does not know the widget's own.
gboolean on_grip_press(GtkWidget* grip, GdkEventButton* event, gpointer edge) {
  // GDK sends a double click as an additional event after the two presses. Accepting plain presses
  // alone keeps that one from starting another drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(grip);
  if (!GTK_IS_WINDOW(toplevel)) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(toplevel), static_cast<GdkWindowEdge>(GPOINTER_TO_INT(edge)),
                               static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

}  // namespace

namespace {

// The engine answers a Notification.requestPermission() made without a user gesture with "denied",
// even where the origin holds the permission; and an origin it does not hold reads "default",
// although no one will ever be asked. Both then tell the page what it holds: "granted" or
// "denied", which is settled before any page starts and never changes. Runs in every frame before
// the page's own scripts.
constexpr const char* kNotificationPermissionScript = R"js(
(() => {
  const N = window.Notification;
  if (typeof N !== 'function') return;
  const held = N.permission === 'granted' ? 'granted' : 'denied';
  Object.defineProperty(N, 'permission', {get: () => held, configurable: true, enumerable: true});
  Object.defineProperty(N, 'requestPermission', {configurable: true, writable: true,
    value: function requestPermission(callback) {
      if (typeof callback === 'function') queueMicrotask(() => callback(held));
      return Promise.resolve(held);
    }});
})();
)js";

}  // namespace

GtkWebWindow::GtkWebWindow(GtkShellApp& app, WindowOptions options, WebKitWebContext* context)
    : app_(app), label_(options.label), options_(std::move(options)) {
  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserScript* permission_script =
      webkit_user_script_new(kNotificationPermissionScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), permission_script);
  webkit_user_script_unref(permission_script);
  for (const auto& script : options_.scripts) {
    const auto frames = script.frames == UserScript::Frames::all ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                                 : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    WebKitUserScript* user_script =
        script.world == ScriptWorld::app
            ? webkit_user_script_new_for_world(script.source.c_str(), frames,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAppWorld,
                                               nullptr, nullptr)
            : webkit_user_script_new(script.source.c_str(), frames,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), user_script);
    webkit_user_script_unref(user_script);
  }
  // The channel exists in the application's world only: page code has no handle to post with.
  if (!options_.client.expired()) {
    const std::string signal = std::string("script-message-received::") + kAppMessageChannel;
    connections_.push_back(connect_signal(content.get(), signal.c_str(), &on_app_message, this));
    webkit_user_content_manager_register_script_message_handler_in_world(content.get(), kAppMessageChannel,
                                                                         kAppWorld);
  }
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  if (!options_.user_agent.empty()) webkit_settings_set_user_agent(settings, options_.user_agent.c_str());
  // Meetings: the camera, the microphone and screen sharing (through the desktop's portal), each
  // only after the permission handler allowed it. A test seam: LUMARO_TEST_MOCK_CAPTURE_DEVICES=1
  // puts the engine's made-up camera and microphone in place of the real ones, which the meeting
  // end-to-end tests (tests/e2e/test_meetings.py, test_wayland.py) need on machines without.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  if (g_strcmp0(g_getenv("LUMARO_TEST_MOCK_CAPTURE_DEVICES"), "1") == 0)
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  // Decided once for the process. Render nodes that are there but cannot draw are worth a line:
  // without it a user with a GPU would not know why the page is painted on the CPU.
  static const bool gpu = [] {
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const RenderingChoice choice = choose_rendering("/dev/dri", software != nullptr ? software : "");
    if (!choice.passed_over.empty()) log_line("[lumaro] drawing on the CPU: " + choice.passed_over);
    return choice.gpu;
  }();
  if (!gpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<gint>(std::lround(options_.width)),
                              static_cast<gint>(std::lround(options_.height)));
  gtk_window_set_resizable(GTK_WINDOW(window_), options_.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), options_.decorations);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(web_view_));
  build_resize_grips(overlay);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  gtk_widget_show_all(overlay);

  connections_.push_back(connect_signal(window_, "delete-event", &on_delete, this));
  connections_.push_back(connect_signal(window_, "destroy", &on_destroy, this));
  connections_.push_back(connect_signal(window_, "focus-in-event", &on_focus_in, this));
  connections_.push_back(connect_signal(window_, "focus-out-event", &on_focus_out, this));
  connections_.push_back(connect_signal(window_, "window-state-event", &on_window_state, this));
  connections_.push_back(connect_signal(window_, "configure-event", &on_configure, this));
  connections_.push_back(connect_signal(window_, "key-press-event", &on_key_press, this));
  connections_.push_back(connect_signal(web_view_, "decide-policy", &on_decide_policy, this));
  connections_.push_back(connect_signal(web_view_, "create", &on_create, this));
  connections_.push_back(connect_signal(web_view_, "load-changed", &on_load_changed, this));
  connections_.push_back(connect_signal(web_view_, "permission-request", &on_permission_request, this));
  connections_.push_back(connect_signal(web_view_, "show-notification", &on_show_notification, this));
  connections_.push_back(connect_signal(web_view_, "query-permission-state", &on_query_permission, this));
  connections_.push_back(connect_signal(web_view_, "button-press-event", &on_button_press, this));
  connections_.push_back(connect_signal(web_view_, "motion-notify-event", &on_motion, this));
  connections_.push_back(connect_signal(web_view_, "button-release-event", &on_button_release, this));
  connections_.push_back(connect_signal(web_view_, "load-failed", &on_load_failed, this));
  connections_.push_back(
      connect_signal(web_view_, "load-failed-with-tls-errors", &on_load_failed_with_tls_errors, this));
  connections_.push_back(
      connect_signal(web_view_, "web-process-terminated", &on_web_process_terminated, this));
  connections_.push_back(
      connect_signal(web_view_, "notify::is-web-process-responsive", &on_responsive_changed, this));
  connections_.push_back(connect_signal(window_, "map", &on_map, this));
  connections_.push_back(connect_signal(window_, "realize", &on_realize, this));
  connections_.push_back(connect_signal(web_view_, "notify::zoom-level", &on_zoom_level, this));

  if (options_.visible) gtk_widget_show(window_);
  if (!options_.page.empty()) webkit_web_view_load_uri(web_view_, resolve_app_page(options_.page).c_str());
}

GtkWebWindow::~GtkWebWindow() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  stop_unresponsive_reports();
  for (auto& [id, notification] : notifications_)
    g_signal_handlers_disconnect_by_data(notification.get(), this);
  notifications_.clear();
  connections_.clear();
  if (window_ != nullptr) gtk_widget_destroy(std::exchange(window_, nullptr));
}

// The overlay owns the boxes. grips_ merely borrows them, so that on_window_state can hide and
// show them, and on_destroy empties it when the widgets go.
void GtkWebWindow::build_resize_grips(GtkWidget* overlay) {
  for (const Grip& grip : kGrips) {
    GtkWidget* box = gtk_event_box_new();
    // An event box without a visible window paints nothing, so the page shows through. Putting it
    // above its child gives it an input window that catches the presses.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_halign(box, grip.halign);
    gtk_widget_set_valign(box, grip.valign);
    gtk_widget_set_size_request(box, grip.width, grip.height);
    // The cursor name is a string literal and lives as long as the process, and the handler only
    // reads it; the const_cast is there for the signal's untyped data pointer. The edge travels as
    // an integer inside the pointer, with no memory to free.
    g_signal_connect_after(box, "realize", G_CALLBACK(on_grip_realize), const_cast<char*>(grip.cursor));
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_grip_press), GINT_TO_POINTER(grip.edge));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
    grips_.push_back(box);
  }
}

// The strip is measured in page units and grows with the zoom, while the event and the view's
// width are in widget pixels. With a height of 32, a right inset of 100, a zoom of 1.5 and a view
// 1000 wide, the strip is y below 48 and x below 850. A height of 0 means no strip at all.
bool GtkWebWindow::in_drag_strip(double x, double y) const {
  const DragStrip& strip = options_.drag_strip;
  double zoom = webkit_web_view_get_zoom_level(web_view_);
  double width = gtk_widget_get_allocated_width(GTK_WIDGET(web_view_));
  return y >= 0 && y < strip.height * zoom && x >= 0 && x < width - strip.right_inset * zoom;
}

void GtkWebWindow::toggle_maximized() {
  if (window_ == nullptr) return;
  // maximized_ is what the window manager last reported, not what was last asked for, so the
  // toggle also works after the user maximised the window by other means.
  if (maximized_) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

gboolean GtkWebWindow::on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event->button != GDK_BUTTON_PRIMARY || !self->in_drag_strip(event->x, event->y)) return FALSE;
  if (self->window_ != nullptr && compat::is_wayland(gtk_widget_get_display(self->window_))) {
    // The double click is counted here: once the compositor has taken a move from the first press,
    // it takes that press's release itself and sends the pointer away and back, and GTK then no
    // longer counts the next press as the second of a double click. Its own count, which does see
    // presses that came before it read the first, would repeat ours and is ignored.
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    gint interval_ms = 0, distance = 0;
    g_object_get(gtk_widget_get_settings(widget), "gtk-double-click-time", &interval_ms,
                 "gtk-double-click-distance", &distance, nullptr);
    if (self->strip_clicks_.press({event->time, event->x, event->y}, static_cast<std::uint32_t>(interval_ms),
                                  distance)) {
      self->toggle_maximized();
      return TRUE;
    }
    // A Wayland compositor takes a move only while the press whose serial it carries is held, and
    // under sway the motions of a press on the strip were seen to reach this handler only once the
    // button was let go: the move is asked for at once. The compositor moves nothing until the
    // pointer does.
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
    return TRUE;
  }
  if (event->type == GDK_2BUTTON_PRESS) {
    self->pending_drag_.reset();
    self->toggle_maximized();
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    // The move starts once the pointer has moved a little, so that a double click is still seen as
    // one and a plain click does not hand the pointer to the window manager.
    self->pending_drag_ = PendingDrag{static_cast<int>(event->button), static_cast<int>(event->x_root),
                                      static_cast<int>(event->y_root), event->x, event->y};
  }
  return TRUE;
}

gboolean GtkWebWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->pending_drag_) return FALSE;
  // The button is up although no release was seen here, for instance because it happened
  // elsewhere. The stale drag is dropped, or the window would stick to a pointer with no button
  // held.
  if ((event->state & GDK_BUTTON1_MASK) == 0) {
    self->pending_drag_.reset();
    return FALSE;
  }
  // Copied because the reset below empties the optional before the values are used.
  const PendingDrag drag = *self->pending_drag_;
  // With GTK's default threshold of 8 pixels, a press at x = 100 is still a click at x = 108 and
  // becomes a drag at x = 109.
  if (!gtk_drag_check_threshold(widget, static_cast<gint>(drag.x), static_cast<gint>(drag.y),
                                static_cast<gint>(event->x), static_cast<gint>(event->y))) {
    return TRUE;
  }
  self->pending_drag_.reset();
  if (self->window_ != nullptr) {
    // The move starts from the point of the press, not from where the pointer is now, so the
    // window does not lag behind by the distance already covered.
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), drag.button, drag.x_root, drag.y_root, event->time);
  }
  return TRUE;
}

// Ends a press on the strip that never became a drag. The page did not get the press, so it does
// not get the release either. Once a drag has begun, pending_drag_ is empty and the event passes.
gboolean GtkWebWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->pending_drag_ || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  self->pending_drag_.reset();
  return TRUE;
}

// The user asks to close the window. The program may set prevent_close while the event is
// dispatched; TRUE then keeps the window, and FALSE lets GTK destroy it, which leads to
// on_destroy. A call of destroy() does not come through here.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  self->app_.dispatch_window_event(*self, event);
  return event.prevent_close ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Both pointers are cleared together, so a test of either one tells whether the window still
  // exists.
  self->window_ = nullptr;
  self->web_view_ = nullptr;
  // The object itself stays until the loop ends: callers on the UI thread may still hold its
  // pointer during this turn of the loop, and a destroyed window reports itself as gone.
  self->grips_.clear();
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::focus_changed;
  event.focused = true;
  self->app_.dispatch_window_event(*self, event);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::focus_changed;
  event.focused = false;
  self->app_.dispatch_window_event(*self, event);
  return FALSE;
}

// The one place where maximized_ and minimized_ change; maximize(), minimize() and their opposites
// merely ask, and the answer arrives here. The flags are stored before the event is sent, so a
// handler that calls bounds() reads the new state.
gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const bool was_maximized = self->maximized_;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // A maximised, fullscreen or tiled window has its edges set by the window manager, so the grips
  // are hidden and the page gets the clicks at its border.
  bool edges_free = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                                GDK_WINDOW_STATE_TILED)) == 0;
  for (GtkWidget* grip : self->grips_) gtk_widget_set_visible(grip, edges_free);
  // Going in or out of the maximised state counts as a change of bounds. Minimising alone sends no
  // event from here.
  if (self->maximized_ != was_maximized) self->dispatch(WindowEvent::Kind::bounds_changed);
  return FALSE;
}

// Sent for moves and resizes alike, so a single drag by the user can bring many of these. FALSE is
// required: GTK's own handler has to run afterwards to apply the new size.
gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<GtkWebWindow*>(data)->dispatch(WindowEvent::Kind::bounds_changed);
  return FALSE;
}

// The property's notification covers zoom(), set_zoom_level() and changes made by the engine
// itself, so those two methods send no event of their own.
void GtkWebWindow::on_zoom_level(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkWebWindow*>(data)->dispatch(WindowEvent::Kind::zoom_changed);
}

// For the events that carry nothing but their kind; a receiver reads the details back from the
// window.
void GtkWebWindow::dispatch(WindowEvent::Kind kind) {
  WindowEvent event;
  event.kind = kind;
  app_.dispatch_window_event(*this, event);
}

gboolean GtkWebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto client = self->client();
  if (!client) return FALSE;
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool control = modifiers == GDK_CONTROL_MASK || modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const guint key = gdk_keyval_to_lower(event->keyval);
  std::optional<Shortcut> shortcut;
  if (key == GDK_KEY_F5 && modifiers == 0) {
    shortcut = Shortcut::refresh;
  } else if (control) {
    switch (key) {
      case GDK_KEY_r:
        shortcut = Shortcut::refresh;
        break;
      case GDK_KEY_w:
        shortcut = Shortcut::hide;
        break;
      case GDK_KEY_q:
        shortcut = Shortcut::quit;
        break;
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        shortcut = Shortcut::zoom_in;
        break;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        shortcut = Shortcut::zoom_out;
        break;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        shortcut = Shortcut::zoom_reset;
        break;
      case GDK_KEY_p:
        shortcut = Shortcut::print;
        break;
      default:
        break;
    }
  }
  if (!shortcut) return FALSE;
  client->on_shortcut(*shortcut);
  return TRUE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri != nullptr ? uri : "";
  auto client = self->client();
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (client) client->on_new_window(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Sub-frames' navigations arrive here too, looking just like the main frame's.
  if (client && !client->on_navigation(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* GtkWebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (auto client = self->client()) client->on_new_window(uri != nullptr ? uri : "");
  return nullptr;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  // decide-policy asks about the navigations of every frame alike and tells none of them apart;
  // load-changed follows the main frame's load alone. Once that load commits, the view's URI is the
  // address it ended at; at its start, a load the page began still shows the previous page's.
  if (load_event == WEBKIT_LOAD_COMMITTED) {
    if (auto client = self->client()) client->on_main_frame_committed(url);
  }
  if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
  if (load_event == WEBKIT_LOAD_FINISHED && self->client()) {
    // Two animation frames after the load, the page has been handed to the screen; a hidden page
    // gets no frames and so never reports.
    struct Watch {
      GtkShellApp* app;
    };
    compat::call_when_drawn(
        view,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Watch> watch(static_cast<Watch*>(data));
          if (!compat::call_when_drawn_finish(WEBKIT_WEB_VIEW(source), result)) return;
          GtkWebWindow* window = watch->app->window_for_view(WEBKIT_WEB_VIEW(source));
          if (window == nullptr) return;
          if (auto client = window->client()) client->on_page_drawn(*window);
        },
        new Watch{&self->app_});
  }
  self->app_.dispatch_page_load(
      *self, load_event == WEBKIT_LOAD_STARTED ? PageLoadEvent::started : PageLoadEvent::finished, url);
}

gboolean GtkWebWindow::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                             gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  Permission permission = Permission::other;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    permission = Permission::notifications;
  } else if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    permission =
        webkit_user_media_permission_is_for_display_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))
            ? Permission::screen
            : Permission::media;
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    permission = Permission::media_devices;
  }
  auto client = self->client();
  if (permission == Permission::other || !client) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // Answered once, perhaps after a question to the user; a request dropped unanswered is denied.
  struct Pending {
    GObjectPtr<WebKitPermissionRequest> request;
    bool answered = false;
    void answer(bool allow) {
      if (std::exchange(answered, true)) return;
      allow ? webkit_permission_request_allow(request.get()) : webkit_permission_request_deny(request.get());
    }
    ~Pending() { answer(false); }
  };
  auto pending = std::make_shared<Pending>(GObjectPtr<WebKitPermissionRequest>::retain(request));
  const char* uri = webkit_web_view_get_uri(view);
  client->on_permission(
      {permission, uri != nullptr ? uri : "", [pending](bool allow) { pending->answer(allow); }});
  return TRUE;
}

void GtkWebWindow::on_app_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  auto client = self->client();
  if (value == nullptr || !jsc_value_is_string(value) || !client) return;
  GCharPtr text(jsc_value_to_string(value));
  if (text) client->on_app_message(text.get());
}

// Answers for notifications and returns FALSE for any other name, which leaves those queries to
// the engine.
gboolean GtkWebWindow::on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (g_strcmp0(webkit_permission_state_query_get_name(query), "notifications") != 0) return FALSE;
  // What navigator.permissions reports agrees with Notification.permission: granted to the origins
  // that hold it, denied to every other, and never a prompt.
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  GCharPtr text(origin != nullptr ? webkit_security_origin_to_string(origin) : nullptr);
  // The match is on the exact text, so the entries of notification_origins() have to be written
  // the way the engine prints an origin: scheme and host, a port if it is not the default one, and
  // no slash at the end. A query without an origin is denied.
  const bool granted =
      text && std::ranges::find(self->app_.notification_origins(), std::string(text.get())) !=
                  self->app_.notification_origins().end();
  webkit_permission_state_query_finish(
      query, granted ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

gboolean GtkWebWindow::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto client = self->client();
  if (!client) return TRUE;
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  WebNotification shown{
      webkit_notification_get_id(notification), text(webkit_notification_get_title(notification)),
      text(webkit_notification_get_body(notification)), text(webkit_notification_get_tag(notification))};
  // Kept until it closes, so that a click can still reach its page.
  if (self->notifications_.emplace(shown.id, GObjectPtr<WebKitNotification>::retain(notification)).second) {
    g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification* closed, gpointer data) {
                       auto* self = static_cast<GtkWebWindow*>(data);
                       const uint64_t id = webkit_notification_get_id(closed);
                       g_signal_handlers_disconnect_by_data(closed, self);
                       // Last: the callback may be the last use of the notification.
                       auto kept = self->notifications_.extract(id);
                       if (auto client = self->client()) client->on_notification_closed(id);
                     }),
                     self);
  }
  client->on_notification(shown);
  return TRUE;
}

gboolean GtkWebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // A load that a newer navigation or a refused navigation replaced did not fail.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT) ||
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION) ||
      (error != nullptr && error->domain == WEBKIT_POLICY_ERROR &&
       error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE)) {
    return FALSE;
  }
  auto client = self->client();
  if (!client) return FALSE;
  LoadError failure;
  failure.url = uri != nullptr ? uri : "";
  failure.kind = load_error_kind(error);
  failure.detail = error != nullptr && error->message != nullptr ? error->message : "";
  client->on_load_failed(*self, failure);
  // The program shows a page of its own instead of the engine's.
  return TRUE;
}

gboolean GtkWebWindow::on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                      GTlsCertificateFlags errors, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto client = self->client();
  if (!client) return FALSE;
  LoadError failure;
  failure.url = uri != nullptr ? uri : "";
  failure.kind = LoadError::Kind::tls;
  failure.certificate = certificate_problems(errors);
  failure.detail = "TLS certificate check failed";
  client->on_load_failed(*self, failure);
  // Handled: the engine shows no page of its own and offers no way past the certificate.
  return TRUE;
}

void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->stop_unresponsive_reports();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && std::exchange(self->ending_stuck_process_, false))
    return;
  auto client = self->client();
  if (!client) return;
  ProcessEnd how = ProcessEnd::other;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) how = ProcessEnd::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) how = ProcessEnd::out_of_memory;
  client->on_process_ended(*self, how);
}

// The engine says once that the process stopped answering and once that it answers again; the
// program hears the first again every few seconds meanwhile, as it does from every engine.
void GtkWebWindow::on_responsive_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (webkit_web_view_get_is_web_process_responsive(self->web_view_)) {
    self->stop_unresponsive_reports();
    self->report_responsiveness(Responsiveness::responsive);
    return;
  }
  if (self->unresponsive_source_ == 0)
    self->unresponsive_source_ =
        g_timeout_add_seconds(kUnresponsiveRepeatSeconds, &on_still_unresponsive, self);
  self->report_responsiveness(Responsiveness::unresponsive);
}

gboolean GtkWebWindow::on_still_unresponsive(gpointer data) {
  static_cast<GtkWebWindow*>(data)->report_responsiveness(Responsiveness::unresponsive);
  return G_SOURCE_CONTINUE;
}

void GtkWebWindow::report_responsiveness(Responsiveness state) {
  if (auto client = this->client()) client->on_responsiveness(*this, state);
}

void GtkWebWindow::stop_unresponsive_reports() {
  if (unresponsive_source_ != 0) g_source_remove(std::exchange(unresponsive_source_, 0));
}

// Runs at each mapping and not just the first, so a hide() followed by show() reports `shown`
// again.
void GtkWebWindow::on_map(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::shown;
  self->app_.dispatch_window_event(*self, event);
}

void GtkWebWindow::on_realize(GtkWidget* widget, gpointer) {
  // Once per native window, before it is first shown; GTK keeps the answer across hide and show.
  if (!gtk_window_get_decorated(GTK_WINDOW(widget)))
    compat::announce_own_frame(gtk_widget_get_window(widget));
}

Status GtkWebWindow::show() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_widget_show(window_);
  return ok();
}

Status GtkWebWindow::hide() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_widget_hide(window_);
  return ok();
}

Result<bool> GtkWebWindow::is_visible() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  return gtk_widget_get_visible(window_) != FALSE;
}

Status GtkWebWindow::minimize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_window_iconify(GTK_WINDOW(window_));
  return ok();
}

Status GtkWebWindow::unminimize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok();
}

Status GtkWebWindow::maximize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_window_maximize(GTK_WINDOW(window_));
  return ok();
}

Status GtkWebWindow::unmaximize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return ok();
}

Result<bool> GtkWebWindow::is_maximized() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  return maximized_;
}

Result<bool> GtkWebWindow::is_minimized() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  return minimized_;
}

Status GtkWebWindow::set_decorations(bool on) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_window_set_decorated(GTK_WINDOW(window_), on);
  return ok();
}

Status GtkWebWindow::set_shadow(bool) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // GTK 3 draws a shadow only around its own client-side title bar; an undecorated window's
  // shadow is the compositor's business. Nothing to ask for here.
  if (window_ == nullptr) return gone();
  return ok();
}

Status GtkWebWindow::set_background_color(Rgba colour) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  if (!background_css_) {
    background_css_ = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(background_css_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", colour.red,
                colour.green, colour.blue, colour.alpha / 255.0);
  GErrorPtr error;
  if (!gtk_css_provider_load_from_data(background_css_.get(), css, -1, out(error))) {
    return fail("background colour", error_text(error));
  }
  GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
  webkit_web_view_set_background_color(web_view_, &rgba);
  return ok();
}

Status GtkWebWindow::set_always_on_top(bool on) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  // The Wayland protocols give a client no say in the stacking of its windows.
  if (compat::is_wayland(gtk_widget_get_display(window_)))
    return fail("always on top", "the Wayland compositor decides the stacking");
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  return ok();
}

Status GtkWebWindow::set_focus() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  gtk_window_present(GTK_WINDOW(window_));
  return ok();
}

Status GtkWebWindow::set_native_opacity(double opacity) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  // Nor does a Wayland compositor take a whole-window opacity from a client; GTK 3 accepts it there
  // and drops it.
  if (compat::is_wayland(gtk_widget_get_display(window_)))
    return fail("opacity", "the Wayland compositor decides the window's opacity");
  // Without a compositing manager GTK would only pretend: the window stays opaque.
  if (!gdk_screen_is_composited(gtk_widget_get_screen(window_)))
    return fail("opacity", "screen is not composited");
  gtk_widget_set_opacity(window_, opacity);
  return ok();
}

Status GtkWebWindow::destroy() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return ok();
  gtk_widget_destroy(window_);
  return ok();
}

Status GtkWebWindow::navigate(const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) return gone();
  end_stuck_process();
  webkit_web_view_load_uri(web_view_, resolve_app_page(url).c_str());
  return ok();
}

void GtkWebWindow::end_stuck_process() {
  if (webkit_web_view_get_is_web_process_responsive(web_view_)) return;
  // The engine hands a load of the same site to the page's own process, which does not get to it
  // while it is stuck: a new one loads the page instead.
  ending_stuck_process_ = true;
  webkit_web_view_terminate_web_process(web_view_);
}

Status GtkWebWindow::reload() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) return gone();
  end_stuck_process();
  webkit_web_view_reload(web_view_);
  return ok();
}

Status GtkWebWindow::evaluate_script(const std::string& script, ScriptWorld world) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) return gone();
  compat::evaluate_script(web_view_, script, world_name(world));
  return ok();
}

Status GtkWebWindow::zoom(Zoom how) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) return gone();
  webkit_web_view_set_zoom_level(web_view_, zoom_after(webkit_web_view_get_zoom_level(web_view_), how));
  return ok();
}

Status GtkWebWindow::click_web_notification(uint64_t id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto found = notifications_.find(id);
  if (found == notifications_.end()) return fail("notification click", "the page's notification is gone");
  webkit_notification_clicked(found->second.get());
  return ok();
}

Result<double> GtkWebWindow::zoom_level() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) return gone();
  return webkit_web_view_get_zoom_level(web_view_);
}

Status GtkWebWindow::set_zoom_level(double level) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) return gone();
  webkit_web_view_set_zoom_level(web_view_, level);
  return ok();
}

Result<WindowBounds> GtkWebWindow::bounds() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  WindowBounds bounds;
  // The size GTK reports is the one gtk_window_resize takes, and the position that of the frame's
  // corner, which gtk_window_move takes: what is read here comes back the same when applied.
  gtk_window_get_size(GTK_WINDOW(window_), &bounds.width, &bounds.height);
  if (compat::can_place_windows(gtk_widget_get_display(window_))) {
    ScreenPoint position;
    gtk_window_get_position(GTK_WINDOW(window_), &position.x, &position.y);
    bounds.position = position;
  }
  bounds.maximized = maximized_;
  return bounds;
}

Status GtkWebWindow::set_bounds(const WindowBounds& bounds) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window_ == nullptr) return gone();
  if (bounds.position && compat::can_place_windows(gtk_widget_get_display(window_)))
    gtk_window_move(GTK_WINDOW(window_), bounds.position->x, bounds.position->y);
  gtk_window_resize(GTK_WINDOW(window_), std::max(1, bounds.width), std::max(1, bounds.height));
  // On a window not shown yet both take effect when it is mapped.
  if (bounds.maximized) {
    gtk_window_maximize(GTK_WINDOW(window_));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  }
  return ok();
}

void GtkWebWindow::clear_browsing_data(std::function<void(Status)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (web_view_ == nullptr) {
    done(gone());
    return;
  }
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(web_view_));
  using Done = std::function<void(Status)>;
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GErrorPtr error;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      out(error))) {
          (*finish)(fail(error_text(error)));
        } else {
          (*finish)(ok());
        }
      },
      new Done(std::move(done)));
}

}  // namespace lumaro::shell::gtk
