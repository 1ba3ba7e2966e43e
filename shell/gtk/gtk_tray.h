// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, spoken over GDBus on
// the session bus. Internal to shell/gtk/.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"

namespace lumaro::shell::gtk {

struct NodeInfoDeleter {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoDeleter>;

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/MenuBar";

// The icon is exported at kTrayItemPath and registered with whichever StatusNotifierWatcher owns
// its name, again each time a watcher appears. The menu items get the ids 1..n in menu order; the
// root is 0. Everything runs on the thread whose default main context was current at create(),
// and the public methods assert that thread (shell/sequence_checker.h).
class GtkTray {
 public:
  // `icon_rgba` holds `icon_size` x `icon_size` RGBA pixels. Without a connection the tray exists
  // but is never shown.
  static Result<std::unique_ptr<GtkTray>> create(GDBusConnection* connection, TrayOptions options,
                                                 std::string_view icon_rgba, int icon_size);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  const std::string& id() const { return options_.id; }
  Status set_menu(TrayMenu menu);
  Status set_visible(bool visible);
  // True while a watcher has accepted the icon, a host is registered with it and the icon is
  // visible.
  bool shown() const;

 private:
  // What the name watch holds, so that a callback still queued after the tray went finds nothing.
  struct WatchTarget {
    GtkTray* tray;
  };

  GtkTray(TrayOptions options, GDBusConnection* connection);
  Status export_objects();

  // StatusNotifierItem.
  static void on_item_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const char* sender, const char* path,
                                    const char* interface, const char* property, GError** error,
                                    gpointer self);
  GVariant* icon_pixmaps() const;

  // com.canonical.dbusmenu.
  static void on_menu_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                           gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const char* sender, const char* path,
                                    const char* interface, const char* property, GError** error,
                                    gpointer self);
  bool known_item(int32_t id) const;
  GVariant* item_properties(int32_t id, GVariant* names) const;
  GVariant* layout(int32_t id, int32_t depth, GVariant* names) const;
  // The menu id of a click on item `id`, or empty when the click does nothing.
  std::string clicked_item(int32_t id) const;

  // The watcher.
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer target);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer target);
  static void on_registered(GObject* connection, GAsyncResult* result, gpointer self);
  static void on_host_state(GObject* connection, GAsyncResult* result, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                const char* signal, GVariant* parameters, gpointer self);
  void forget_watcher();
  void read_host_state();
  void set_host_registered(bool registered);

  void emit_item_signal(const char* name, GVariant* parameters);
  // Runs `event` from the main loop, after the D-Bus call that caused it has been answered: the
  // program's handler may replace the menu.
  void defer(std::function<void()> event);
  static gboolean run_deferred(gpointer self);

  TrayOptions options_;
  GObjectPtr<GDBusConnection> connection_;
  NodeInfoPtr item_info_;
  NodeInfoPtr menu_info_;
  std::vector<uint8_t> icon_argb_;  // network byte order
  int icon_size_ = 0;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watch_ = 0;
  WatchTarget* watch_target_ = nullptr;  // owned by the name watch
  guint watcher_subscription_ = 0;
  // Cancels the calls to the current watcher when it goes (and when the tray goes).
  GObjectPtr<GCancellable> watcher_calls_;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool host_registered_ = false;
  bool visible_ = true;
  uint32_t revision_ = 1;
  std::deque<std::function<void()>> deferred_;
  guint deferred_source_ = 0;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro::shell::gtk
