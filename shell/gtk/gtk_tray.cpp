/*
 * Puts an icon and its menu in the desktop's tray by exporting two D-Bus objects and answering a
 * tray host's reads and calls from options_. create() checks and converts the icon, then exports
 * both objects before it starts to watch for the watcher, the service that introduces items to
 * hosts. Whenever the watcher appears, the item registers with it and then asks whether a host is
 * there; shown() combines the answers. Clicks are queued by defer() and run later from the main
 * loop, so a handler may replace the menu or destroy the tray.
 */
#include "shell/gtk/gtk_tray.h"

#include <utility>

#include "base/log.h"

namespace lumaro::shell::gtk {
namespace {

// The item and menu interfaces are exported here, while the watcher's is only called and listened
// to. The first two names must match the XML below, because signals are emitted under these
// constants.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// Used both to read the property and to find it in PropertiesChanged, so the two ways of learning
// the host state cannot drift apart.
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// GDBus checks incoming calls against this description and refuses what it does not declare, so a
// new property or method needs an entry here as well as a branch in on_item_property() or
// on_item_call().
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The argument types here are what on_menu_call() unpacks without checking: GDBus has already
// refused a call with another signature. A changed type must be changed in the matching format
// string too.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Drops one full reference. A newly made GVariant is floating, so it must pass through
// g_variant_ref_sink before a VariantPtr holds it; values from g_variant_get_child_value,
// g_variant_lookup_value or an @ format already come with a reference of their own.
struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Malformed XML comes back as an error with the parser's text, which export_objects() passes on,
// so create() fails.
Result<NodeInfoPtr> parse_node(const char* xml) {
  GErrorPtr error;
  NodeInfoPtr info(g_dbus_node_info_new_for_xml(xml, out(error)));
  if (!info) return fail("introspection data", error_text(error));
  return info;
}

// dbusmenu reads "_" as the mark of a mnemonic; a doubled one is a plain underscore.
std::string menu_label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    label.push_back(c);
    // So my_file is sent as my__file and drawn with one underscore; text without any passes
    // unchanged.
    if (c == '_') label.push_back('_');
  }
  return label;
}

// True when `names` (an "as" of requested properties) asks for `name`; an empty list asks for all.
bool wanted(GVariant* names, const char* name) {
  gsize count = g_variant_n_children(names);
  if (count == 0) return true;
  for (gsize i = 0; i < count; ++i) {
    const char* requested = nullptr;
    // The & borrows the string from names instead of copying it: nothing to free, but valid only
    // as long as names is.
    g_variant_get_child(names, i, "&s", &requested);
    if (g_strcmp0(requested, name) == 0) return true;
  }
  return false;
}

// With no children to infer it from, the element type must be given. The result is floating, so
// the value it is packed into takes it over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Only stores its arguments. The exporting can fail, so it is left to create(), which can return
// the error.
GtkTray::GtkTray(TrayOptions options, GDBusConnection* connection)
    : options_(std::move(options)), connection_(GObjectPtr<GDBusConnection>::retain(connection)) {}

// On failure the unique_ptr destroys the half-built tray, and the destructor undoes just those
// steps whose ids were set.
Result<std::unique_ptr<GtkTray>> GtkTray::create(GDBusConnection* connection, TrayOptions options,
                                                 std::string_view icon_rgba, int icon_size) {
  // A 32 pixel icon must have exactly 32 * 32 * 4 = 4096 bytes. Zero and negative sizes are
  // refused first, and the product is computed in size_t so that a large size does not overflow
  // int.
  if (icon_size <= 0 || icon_rgba.size() != static_cast<size_t>(icon_size) * icon_size * 4) {
    return fail("create tray", "the icon is not " + std::to_string(icon_size) + " x " +
                                   std::to_string(icon_size) + " RGBA pixels");
  }
  std::unique_ptr<GtkTray> tray(new GtkTray(std::move(options), connection));
  tray->icon_size_ = icon_size;
  tray->icon_argb_.resize(icon_rgba.size());
  // StatusNotifierItem takes ARGB in network byte order, so alpha moves to the front whatever the
  // machine's own order: the RGBA bytes 10 20 30 FF become FF 10 20 30.
  for (size_t i = 0; i + 3 < icon_rgba.size(); i += 4) {
    tray->icon_argb_[i] = static_cast<uint8_t>(icon_rgba[i + 3]);
    tray->icon_argb_[i + 1] = static_cast<uint8_t>(icon_rgba[i]);
    tray->icon_argb_[i + 2] = static_cast<uint8_t>(icon_rgba[i + 1]);
    tray->icon_argb_[i + 3] = static_cast<uint8_t>(icon_rgba[i + 2]);
  }
  // Without a session bus there is no tray host to find either.
  if (!tray->connection_) return tray;
  LUMARO_TRY_WITH(tray->export_objects(), "create tray");
  return tray;
}

// Stops at the first failure and leaves what was already registered to the destructor. Both
// objects must be exported before the watch starts, since a host may read them as soon as the item
// is registered.
Status GtkTray::export_objects() {
  item_info_ = LUMARO_TRY(parse_node(kItemXml));
  menu_info_ = LUMARO_TRY(parse_node(kMenuXml));

  // The null slot is the property setter: all properties in both descriptions are read-only.
  static const GDBusInterfaceVTable item_vtable = {&on_item_call, &on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {&on_menu_call, &on_menu_property, nullptr, {}};
  GErrorPtr error;
  // GDBus keeps the raw this pointer and gets no free function for it, so the object must be
  // unregistered before the tray goes. An id of 0 means failure.
  item_registration_ = g_dbus_connection_register_object(
      connection_.get(), kTrayItemPath, item_info_->interfaces[0], &item_vtable, this, nullptr, out(error));
  if (item_registration_ == 0) return fail(std::string("export ") + kTrayItemPath, error_text(error));
  menu_registration_ = g_dbus_connection_register_object(
      connection_.get(), kTrayMenuPath, menu_info_->interfaces[0], &menu_vtable, this, nullptr, out(error));
  if (menu_registration_ == 0) return fail(std::string("export ") + kTrayMenuPath, error_text(error));

  // Interface and member are left open so that one subscription brings both the watcher's own host
  // signals and the standard PropertiesChanged; on_watcher_signal() tells them apart.
  watcher_subscription_ = g_dbus_connection_signal_subscribe(
      connection_.get(), kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &on_watcher_signal, this, nullptr);
  // The watch gets a small object of its own instead of the tray, because GDBus may release its
  // data only after the tray is gone. The free function passed below deletes it.
  watch_target_ = new WatchTarget{this};
  // A watcher that is already running is reported through the same callback, from the main loop.
  // create() therefore returns before the item is registered, and shown() is still false then.
  watch_ = g_bus_watch_name_on_connection(connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &on_watcher_appeared, &on_watcher_vanished, watch_target_,
                                          [](gpointer target) { delete static_cast<WatchTarget*>(target); });
  return ok();
}

// Cuts each path by which GLib could call back into the tray; an id of 0 marks a step that was
// never taken, as when there is no session bus.
GtkTray::~GtkTray() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // Clicks still waiting are dropped with the tray.
  if (deferred_source_ != 0) g_source_remove(deferred_source_);
  // Calls under way carry this as their data. Once cancelled, their callbacks see
  // G_IO_ERROR_CANCELLED and return without touching it.
  if (watcher_calls_) g_cancellable_cancel(watcher_calls_.get());
  if (watch_ != 0) {
    // Cleared before the unwatch, since GDBus may delete the target at any time after that.
    watch_target_->tray = nullptr;
    g_bus_unwatch_name(watch_);
  }
  if (watcher_subscription_ != 0)
    g_dbus_connection_signal_unsubscribe(connection_.get(), watcher_subscription_);
  if (menu_registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), menu_registration_);
  if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), item_registration_);
}

// Menu ids are positions, so after this call the same id may mean another item. If the signal
// fails the error is returned, but the new menu stays in place and is what later reads get.
Status GtkTray::set_menu(TrayMenu menu) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  options_.menu = std::move(menu);
  // Raised before the signal, so that a host which answers it with GetLayout gets the new number
  // together with the new menu.
  ++revision_;
  if (!connection_) return ok();
  GErrorPtr error;
  // Parent 0 is the root: the host is told to read the whole menu again.
  if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, kTrayMenuPath, kMenuInterface,
                                     "LayoutUpdated", g_variant_new("(ui)", revision_, 0), out(error))) {
    return fail("tray menu", error_text(error));
  }
  return ok();
}

// The item stays exported and registered; only its Status changes. A failed signal is logged, not
// returned, and a host that reads Status still gets the new value.
Status GtkTray::set_visible(bool visible) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (visible == visible_) return ok();
  visible_ = visible;
  if (!connection_) return ok();
  emit_item_signal("NewStatus", g_variant_new("(s)", visible_ ? "Active" : "Passive"));
  return ok();
}

// Needs all four: a watcher that has accepted the item while no host is registered, for example,
// still gives false, because nothing draws the icon.
bool GtkTray::shown() const {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return watcher_present_ && registered_ && host_registered_ && visible_;
}

// Takes over parameters when they are floating, as g_variant_new returns them. The null
// destination broadcasts the signal to whoever listens.
void GtkTray::emit_item_signal(const char* name, GVariant* parameters) {
  GErrorPtr error;
  if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, kTrayItemPath, kItemInterface, name,
                                     parameters, out(error))) {
    log_line(std::string("[tray] ") + name + ": " + error_text(error));
  }
}

// One idle source serves the whole queue, one event per turn, so events run in the order they
// came. A source is added only when none is pending.
void GtkTray::defer(std::function<void()> event) {
  deferred_.push_back(std::move(event));
  if (deferred_source_ == 0) deferred_source_ = g_idle_add(&run_deferred, this);
}

gboolean GtkTray::run_deferred(gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  // Moved into this frame and taken off the queue before it runs, so the function survives even if
  // it destroys the tray and its queue.
  std::function<void()> event = std::move(self->deferred_.front());
  self->deferred_.pop_front();
  const bool more = !self->deferred_.empty();
  // Cleared before the call: if the handler defers another event, defer() must add a new source,
  // because this one ends on return. While more events wait the id stays set, so that a destructor
  // run by the handler can remove the source.
  if (!more) self->deferred_source_ = 0;
  // The handler may end the tray: nothing of it is touched after this call.
  event();
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// ---- StatusNotifierItem

void GtkTray::on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  // The reply goes out first, so the host does not wait for the program. None of the declared
  // methods returns a value, hence the null.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const std::string_view name = method;
  if (name == "Scroll" || !self->options_.on_icon) return;
  // ContextMenu and SecondaryActivate both arrive as other; the pointer position is not passed on.
  const TrayIconEvent event = name == "Activate" ? TrayIconEvent::activate : TrayIconEvent::other;
  // Captures a copy of the handler, not self: a handler that destroys the tray would otherwise
  // destroy the function it is running in.
  self->defer([handler = self->options_.on_icon, event] { handler(event); });
}

// An array with a single entry of width, height and bytes. The pixels are copied into the variant,
// so the reply does not depend on the tray's lifetime.
GVariant* GtkTray::icon_pixmaps() const {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(
      &pixmaps, "(ii@ay)", icon_size_, icon_size_,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_argb_.data(), icon_argb_.size(), sizeof(uint8_t)));
  return g_variant_builder_end(&pixmaps);
}

// Reads the current state each time, so a host that asks again after NewStatus gets the changed
// value. GDBus takes over the returned value; a null return must come with error set.
GVariant* GtkTray::on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError** error, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  const std::string_view name = property;
  const std::string& tooltip = self->options_.tooltip;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->options_.id.c_str());
  if (name == "Title") return g_variant_new_string(tooltip.c_str());
  if (name == "Status") return g_variant_new_string(self->visible_ ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return self->icon_pixmaps();
  // With these arrays and the icon names below empty, IconPixmap is the only picture the host is
  // given.
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  // The four parts are icon name, icon pixels, title and text; the tooltip is sent as the title.
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip.c_str(), "");
  // FALSE tells the host that the item can be activated and is more than a holder for its menu.
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  // Reached only if kItemXml declares a property that has no branch above.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// ---- com.canonical.dbusmenu

bool GtkTray::known_item(int32_t id) const {
  // Id 0 is the root and the items are numbered from 1, so a menu of three has the ids 0 to 3.
  // Check this before calling item_properties(), which indexes the menu without a test of its own.
  return id >= 0 && static_cast<size_t>(id) <= options_.menu.size();
}

// Builds the property dictionary of one menu node, limited to the names asked for. The result is
// floating: pack it into another value or sink it.
GVariant* GtkTray::item_properties(int32_t id, GVariant* names) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&properties, "{sv}", name, value);
    } else {
      // Nothing takes over a value that was not asked for. It is floating, so it is sunk first and
      // then released.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&properties);
  }
  // Items are numbered from 1 and stored from 0: id 1 is options_.menu[0].
  const TrayMenuItem& item = options_.menu[static_cast<size_t>(id) - 1];
  if (item.kind == TrayMenuItem::Kind::separator) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&properties);
  }
  add("label", g_variant_new_string(menu_label(item.text).c_str()));
  // Absent properties hold their defaults: enabled, visible, no toggle.
  if (!item.enabled) add("enabled", g_variant_new_boolean(FALSE));
  if (item.kind == TrayMenuItem::Kind::check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    // Sent for an unchecked item too, because dbusmenu reads a missing toggle-state as
    // indeterminate, not as off.
    add("toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  return g_variant_builder_end(&properties);
}

// The menu is flat, so only the root has children and the recursion goes one level down. Depth 0
// gives the node alone, 1 adds the items, and the protocol's -1 for no limit also passes the test
// and gives them all.
GVariant* GtkTray::layout(int32_t id, int32_t depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (size_t i = 1; i <= options_.menu.size(); ++i) {
      g_variant_builder_add(&children, "v", layout(static_cast<int32_t>(i), depth - 1, names));
    }
  }
  // Packing ends the builder and takes over the floating properties, so neither needs a release
  // here.
  return g_variant_new("(i@a{sv}av)", id, item_properties(id, names), &children);
}

// Turns a position into the program's own item id. An empty result means that the click is
// ignored: the root, an id outside the menu, a separator or a disabled item.
std::string GtkTray::clicked_item(int32_t id) const {
  if (id <= 0 || !known_item(id)) return {};
  const TrayMenuItem& item = options_.menu[static_cast<size_t>(id) - 1];
  if (item.kind == TrayMenuItem::Kind::separator || !item.enabled) return {};
  return item.id;
}

// Each branch answers the invocation exactly once, because the reply uses it up; that is why the
// error cases return at once.
void GtkTray::on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  const std::string_view name = method;
  auto unknown_id = [&](int32_t id) {
    g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs,
                                               ("no menu item " + std::to_string(id)).c_str());
  };
  // Clicks reach the program only after the reply, from the main loop.
  auto click = [self](int32_t id, const char* event) {
    // Other events, such as hovered, get a normal reply and go no further.
    if (g_strcmp0(event, "clicked") != 0 || !self->options_.on_menu) return;
    // Looked up now and not when the deferred handler runs: a set_menu() in between could give the
    // same position to another item.
    if (std::string menu_id = self->clicked_item(id); !menu_id.empty()) {
      self->defer([handler = self->options_.on_menu, menu_id] { handler(menu_id); });
    }
  };

  if (name == "GetLayout") {
    int32_t parent = 0;
    int32_t depth = 0;
    GVariant* raw_names = nullptr;
    // The @ hands over a full reference to the name list, which the VariantPtr then releases.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &raw_names);
    VariantPtr names(raw_names);
    if (!self->known_item(parent)) return unknown_id(parent);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth, names.get())));
  } else if (name == "GetGroupProperties") {
    VariantPtr ids(g_variant_get_child_value(parameters, 0));
    VariantPtr names(g_variant_get_child_value(parameters, 1));
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](int32_t id) {
      g_variant_builder_add(&found, "(i@a{sv})", id, self->item_properties(id, names.get()));
    };
    // An empty list asks for every node including the root, so a menu of three items gives four
    // entries.
    if (g_variant_n_children(ids.get()) == 0) {
      for (size_t id = 0; id <= self->options_.menu.size(); ++id) add(static_cast<int32_t>(id));
    }
    for (gsize i = 0; i < g_variant_n_children(ids.get()); ++i) {
      int32_t id = 0;
      g_variant_get_child(ids.get(), i, "i", &id);
      // An unknown id is left out instead of failing the call, so a host with an old id in its
      // list still gets the rest.
      if (self->known_item(id)) add(id);
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
  } else if (name == "GetProperty") {
    int32_t id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (!self->known_item(id)) return unknown_id(id);
    // The empty name list makes wanted() accept everything. This value and the dictionary below
    // are new and floating, so both are sunk before a VariantPtr holds them.
    VariantPtr all(g_variant_ref_sink(g_variant_new_strv(nullptr, 0)));
    VariantPtr properties(g_variant_ref_sink(self->item_properties(id, all.get())));
    VariantPtr value(g_variant_lookup_value(properties.get(), property, nullptr));
    if (!value) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, kInvalidArgs, (std::string("menu item has no property ") + property).c_str());
    }
    // The lookup has already unwrapped the value, so it is wrapped in a variant again. The reply
    // takes its own reference and the VariantPtr still drops its own.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (name == "Event") {
    int32_t id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!self->known_item(id)) return unknown_id(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    click(id, event);
  } else if (name == "EventGroup") {
    VariantPtr events(g_variant_get_child_value(parameters, 0));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Accepted events are collected with their own copy of the name, and clicked only once the
    // reply has gone out. Unknown ids go into the reply without holding up the others.
    std::vector<std::pair<int32_t, std::string>> accepted;
    for (gsize i = 0; i < g_variant_n_children(events.get()); ++i) {
      int32_t id = 0;
      const char* event = nullptr;
      g_variant_get_child(events.get(), i, "(i&svu)", &id, &event, nullptr, nullptr);
      if (self->known_item(id)) {
        accepted.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const auto& [id, event] : accepted) click(id, event.c_str());
  } else if (name == "AboutToShow") {
    int32_t id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (!self->known_item(id)) return unknown_id(id);
    // The host need not read the menu again before showing it, because set_menu() announces each
    // change with LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    VariantPtr ids(g_variant_get_child_value(parameters, 0));
    GVariantBuilder updates;
    GVariantBuilder errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Only the unknown ids are reported; updates stays empty for the same reason as in
    // AboutToShow.
    for (gsize i = 0; i < g_variant_n_children(ids.get()); ++i) {
      int32_t id = 0;
      g_variant_get_child(ids.get(), i, "i", &id);
      if (!self->known_item(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               (std::string("no method ") + method).c_str());
  }
}

// These answers are the same for any tray and any menu, so the data pointer is not used.
GVariant* GtkTray::on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError** error, gpointer) {
  const std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// ---- The watcher

void GtkTray::on_watcher_appeared(GDBusConnection* connection, const char*, const char* owner,
                                  gpointer target) {
  // Null once the tray has been destroyed, since the target can outlive it.
  GtkTray* self = static_cast<WatchTarget*>(target)->tray;
  if (self == nullptr) return;
  // A new owner of the name knows nothing of this item, so what was learnt from an earlier one is
  // dropped before registering again.
  self->forget_watcher();
  self->watcher_present_ = true;
  // One cancellable for each appearance, shared by the registration and the later property reads,
  // so that forget_watcher() stops them together.
  self->watcher_calls_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // The item is named by the connection's unique name; a host then finds it at kTrayItemPath.
  g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, self->watcher_calls_.get(), &on_registered, self);
}

void GtkTray::on_watcher_vanished(GDBusConnection*, const char*, gpointer target) {
  if (GtkTray* self = static_cast<WatchTarget*>(target)->tray) self->forget_watcher();
}

void GtkTray::forget_watcher() {
  // Without this a late reply from the old watcher could mark the item as registered with, or
  // shown by, the next one.
  if (watcher_calls_) g_cancellable_cancel(watcher_calls_.get());
  watcher_calls_.reset();
  watcher_present_ = false;
  registered_ = false;
  set_host_registered(false);
}

void GtkTray::on_registered(GObject* connection, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, out(error)));
  // A cancelled call belongs to a watcher that went, or to a tray that went.
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  // Read only after the test for cancellation, because until then data may point to a destroyed
  // tray.
  auto* self = static_cast<GtkTray*>(data);
  if (!reply) {
    log_line("[tray] register with the watcher: " + error_text(error));
    // There is no second try with this watcher: the item stays unregistered, and shown() false,
    // until the watcher appears anew.
    return;
  }
  self->registered_ = true;
  // Registration alone does not show the icon. A host may have been there long before, with no
  // signal to come, so its presence is asked for.
  self->read_host_state();
}

// Call only while registered_ is true, as watcher_calls_ is then set. A reply of another type than
// the one given here arrives as an error.
void GtkTray::read_host_state() {
  g_dbus_connection_call(connection_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", kWatcherInterface, kHostProperty),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, watcher_calls_.get(),
                         &on_host_state, this);
}

void GtkTray::on_host_state(GObject* connection, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, out(error)));
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<GtkTray*>(data);
  if (!reply) {
    log_line("[tray] read " + std::string(kHostProperty) + ": " + error_text(error));
    // A failed read counts as no host, so the program does not rely on an icon that may not be
    // visible.
    self->set_host_registered(false);
    return;
  }
  VariantPtr value(g_variant_get_child_value(reply.get(), 0));
  // The reply is a tuple holding a variant that holds the boolean. The inner value comes with its
  // own reference before reset() releases the wrapper.
  value.reset(g_variant_get_variant(value.get()));
  // The type is tested first because g_variant_get_boolean accepts nothing but a boolean; another
  // type counts as no host.
  self->set_host_registered(value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                            g_variant_get_boolean(value.get()));
}

void GtkTray::set_host_registered(bool registered) {
  // Whether a closed window hides or minimises follows this; the line tells which it is.
  if (registered && !host_registered_) log_line("[tray] a tray host shows the icon");
  if (!registered && host_registered_) log_line("[tray] no tray host shows the icon");
  // Assigned last, since the tests above compare with the old value to log changes only.
  host_registered_ = registered;
}

void GtkTray::on_watcher_signal(GDBusConnection*, const char*, const char*, const char* interface,
                                const char* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<GtkTray*>(data);
  // Nothing is lost by ignoring earlier signals: on_registered() reads the state itself.
  if (!self->registered_) return;
  const std::string_view name = signal;
  if (g_strcmp0(interface, kWatcherInterface) == 0 &&
      (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")) {
    // Another host may still be there when one goes: the watcher knows.
    self->read_host_state();
  } else if (name == "PropertiesChanged" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    // PropertiesChanged names the interface it is about in its first field, and the subscription
    // also lets through changes of other interfaces at this path.
    const char* changed_interface = nullptr;
    g_variant_get_child(parameters, 0, "&s", &changed_interface);
    if (g_strcmp0(changed_interface, kWatcherInterface) != 0) return;
    VariantPtr changed(g_variant_get_child_value(parameters, 1));
    gboolean host = FALSE;
    // The signal lists only what changed. If this property is absent or not a boolean the lookup
    // fails and the known state stays.
    if (g_variant_lookup(changed.get(), kHostProperty, "b", &host)) self->set_host_registered(host);
  }
}

}  // namespace lumaro::shell::gtk
