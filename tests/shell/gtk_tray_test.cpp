// The tray icon against a private session bus: a host's view of the item and its menu, and a
// fake StatusNotifierWatcher that decides whether the icon counts as shown.
#include "shell/gtk/gtk_tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lumaro::shell::gtk {
namespace {

using namespace std::chrono_literals;

struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

std::string print(GVariant* value) {
  GCharPtr text(g_variant_print(value, TRUE));
  return text.get();
}

// Runs the default main context (where the tray and the fake watcher answer) until `done`.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Lets whatever is already on its way arrive.
void settle() {
  spin_until([] { return false; }, 150ms);
}

GObjectPtr<GDBusConnection> connect(const char* address) {
  GErrorPtr error;
  auto connection = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, out(error)));
  if (!connection) ADD_FAILURE() << "connect: " << error_text(error);
  return connection;
}

// A call answered while the main context runs; the reply, or the error's D-Bus name and text.
struct Reply {
  VariantPtr value;
  std::string error;
};

Reply call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
           const char* method, GVariant* parameters) {
  struct State {
    bool done = false;
    Reply reply;
  } state;
  g_dbus_connection_call(
      connection, destination, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<State*>(data);
        GErrorPtr error;
        state->reply.value.reset(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
        if (error) {
          GCharPtr remote(g_dbus_error_get_remote_error(error.get()));
          state->reply.error = remote ? remote.get() : error_text(error);
        }
        state->done = true;
      },
      &state);
  EXPECT_TRUE(spin_until([&] { return state.done; })) << method << " got no answer";
  return std::move(state.reply);
}

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// A StatusNotifierWatcher on a connection of its own, which can take and drop the well-known name.
class FakeWatcher {
 public:
  explicit FakeWatcher(const char* address) : connection_(connect(address)) {
    GErrorPtr error;
    info_.reset(g_dbus_node_info_new_for_xml(kWatcherXml, out(error)));
    static const GDBusInterfaceVTable vtable = {&on_call, &on_property, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher", info_->interfaces[0],
                                          &vtable, this, nullptr, out(error));
    EXPECT_NE(registration_, 0u) << error_text(error);
  }
  ~FakeWatcher() {
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "gone");
    }
    g_dbus_connection_unregister_object(connection_.get(), registration_);
  }

  void appear() { bus_call("RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u)); }
  void vanish() { bus_call("ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher")); }
  void set_host(bool registered) {
    host_ = registered;
    g_dbus_connection_emit_signal(
        connection_.get(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
  }
  // Registrations are then answered only by release().
  void hold_registrations() { hold_ = true; }
  void release() {
    for (GDBusMethodInvocation* held : held_) g_dbus_method_invocation_return_value(held, nullptr);
    held_.clear();
  }

  std::vector<std::string> services;  // as registered, in order
  size_t held_count() const { return held_.size(); }

 private:
  void bus_call(const char* method, GVariant* parameters) {
    GErrorPtr error;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, out(error)));
    EXPECT_TRUE(reply) << method << ": " << error_text(error);
  }
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    self->services.emplace_back(service);
    if (self->hold_) {
      self->held_.push_back(invocation);
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                               gpointer data) {
    return g_variant_new_boolean(static_cast<FakeWatcher*>(data)->host_);
  }

  GObjectPtr<GDBusConnection> connection_;
  NodeInfoPtr info_;
  guint registration_ = 0;
  bool host_ = true;
  bool hold_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

// A 2 x 2 icon whose every byte differs, so that a wrong channel order shows.
const std::string kIcon = [] {
  std::string rgba;
  for (int i = 0; i < 16; ++i) rgba.push_back(static_cast<char>(0x10 + i));
  return rgba;
}();

TrayMenu sample_menu() {
  using Kind = TrayMenuItem::Kind;
  return {
      {Kind::item, "show", "Show_Me", true, false},
      {Kind::separator, "", "", true, false},
      {Kind::check, "minimised", "Start Minimised", true, true},
      {Kind::check, "other", "Other", true, false},
      {Kind::item, "version", "Version 1", false, false},
  };
}

class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    app_connection_ = connect(g_test_dbus_get_bus_address(bus_));
    host_ = connect(g_test_dbus_get_bus_address(bus_));
  }
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    settle();
    for (auto* connection : {app_connection_.get(), host_.get()}) {
      if (connection != nullptr) g_dbus_connection_close_sync(connection, nullptr, nullptr);
    }
    app_connection_.reset();
    host_.reset();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void create_tray(TrayMenu menu = sample_menu()) {
    TrayOptions options{"main-tray", "Lumaro Calendar", std::move(menu),
                        [this](const std::string& id) { menu_events.push_back(id); },
                        [this](TrayIconEvent event) { icon_events.push_back(event); }};
    auto tray = GtkTray::create(app_connection_.get(), std::move(options), kIcon, 2);
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
  }
  FakeWatcher& watcher() {
    if (!watcher_) watcher_ = std::make_unique<FakeWatcher>(g_test_dbus_get_bus_address(bus_));
    return *watcher_;
  }

  Reply item_call(const char* method, GVariant* parameters) {
    return call(host_.get(), unique_name(), kTrayItemPath, "org.kde.StatusNotifierItem", method, parameters);
  }
  Reply menu_call(const char* method, GVariant* parameters) {
    return call(host_.get(), unique_name(), kTrayMenuPath, "com.canonical.dbusmenu", method, parameters);
  }
  std::string item_property(const char* name) {
    Reply reply = call(host_.get(), unique_name(), kTrayItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    return reply.value ? print(reply.value.get()) : reply.error;
  }
  const char* unique_name() { return g_dbus_connection_get_unique_name(app_connection_.get()); }

  GTestDBus* bus_ = nullptr;
  GObjectPtr<GDBusConnection> app_connection_;
  GObjectPtr<GDBusConnection> host_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<GtkTray> tray_;
  std::vector<std::string> menu_events;
  std::vector<TrayIconEvent> icon_events;
};

// Records the signals the tray's connection emits, as "Member (arguments)".
class SignalLog {
 public:
  SignalLog(GDBusConnection* connection, const char* sender) : connection_(connection) {
    id_ = g_dbus_connection_signal_subscribe(
        connection, sender, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* path, const char*, const char* member,
           GVariant* parameters, gpointer data) {
          static_cast<SignalLog*>(data)->lines.push_back(std::string(path) + " " + member + " " +
                                                         print(parameters));
        },
        this, nullptr);
  }
  ~SignalLog() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  std::vector<std::string> lines;

 private:
  GDBusConnection* connection_;
  guint id_ = 0;
};

TEST_F(GtkTrayTest, TheItemDescribesItselfToHosts) {
  create_tray();
  EXPECT_EQ(item_property("Category"), "(<'ApplicationStatus'>,)");
  EXPECT_EQ(item_property("Id"), "(<'main-tray'>,)");
  EXPECT_EQ(item_property("Title"), "(<'Lumaro Calendar'>,)");
  EXPECT_EQ(item_property("Status"), "(<'Active'>,)");
  EXPECT_EQ(item_property("ToolTip"), "(<('', @a(iiay) [], 'Lumaro Calendar', '')>,)");
  EXPECT_EQ(item_property("ItemIsMenu"), "(<false>,)");
  EXPECT_EQ(item_property("Menu"), "(<objectpath '/MenuBar'>,)");
  EXPECT_EQ(item_property("IconName"), "(<''>,)");
  // RGBA in, ARGB out, byte by byte.
  EXPECT_EQ(item_property("IconPixmap"),
            "(<[(2, 2, [byte 0x13, 0x10, 0x11, 0x12, 0x17, 0x14, 0x15, 0x16, 0x1b, 0x18, 0x19, 0x1a, 0x1f, "
            "0x1c, 0x1d, 0x1e])]>,)");

  SignalLog signals(host_.get(), unique_name());
  ASSERT_TRUE(tray_->set_visible(false));
  EXPECT_EQ(item_property("Status"), "(<'Passive'>,)");
  ASSERT_TRUE(tray_->set_visible(false));
  ASSERT_TRUE(tray_->set_visible(true));
  settle();
  EXPECT_EQ(signals.lines, (std::vector<std::string>{"/StatusNotifierItem NewStatus ('Passive',)",
                                                     "/StatusNotifierItem NewStatus ('Active',)"}));
}

TEST_F(GtkTrayTest, ClicksOnTheIconReachTheProgram) {
  create_tray();
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    EXPECT_EQ(item_call(method, g_variant_new("(ii)", 10, 20)).error, "") << method;
  }
  EXPECT_EQ(item_call("Scroll", g_variant_new("(is)", 1, "vertical")).error, "");
  settle();
  EXPECT_EQ(icon_events, (std::vector<TrayIconEvent>{TrayIconEvent::activate, TrayIconEvent::other,
                                                     TrayIconEvent::other}));
}

TEST_F(GtkTrayTest, TheMenuLayoutNamesEveryItemByPosition) {
  create_tray();
  Reply layout = menu_call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout.value) << layout.error;
  EXPECT_EQ(
      print(layout.value.get()),
      "(uint32 1, (0, {'children-display': <'submenu'>}, ["
      "<(1, {'label': <'Show__Me'>}, @av [])>, "
      "<(2, {'type': <'separator'>}, @av [])>, "
      "<(3, {'label': <'Start Minimised'>, 'toggle-type': <'checkmark'>, 'toggle-state': <1>}, @av [])>, "
      "<(4, {'label': <'Other'>, 'toggle-type': <'checkmark'>, 'toggle-state': <0>}, @av [])>, "
      "<(5, {'label': <'Version 1'>, 'enabled': <false>}, @av [])>]))");

  struct Case {
    int32_t parent, depth;
    std::vector<const char*> names;
    const char* expected;
  } cases[] = {
      {0, 0, {}, "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))"},
      {3, -1, {"toggle-state"}, "(uint32 1, (3, {'toggle-state': <1>}, @av []))"},
      {0,
       1,
       {"enabled"},
       "(uint32 1, (0, @a{sv} {}, [<(1, @a{sv} {}, @av [])>, <(2, @a{sv} {}, @av [])>, "
       "<(3, @a{sv} {}, @av [])>, <(4, @a{sv} {}, @av [])>, <(5, {'enabled': <false>}, @av [])>]))"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> names = c.names;
    names.push_back(nullptr);
    Reply reply = menu_call("GetLayout", g_variant_new("(ii^as)", c.parent, c.depth, names.data()));
    ASSERT_TRUE(reply.value) << reply.error;
    EXPECT_EQ(print(reply.value.get()), c.expected) << c.parent << " " << c.depth;
  }
  for (int32_t unknown : {6, -1}) {
    EXPECT_EQ(
        menu_call("GetLayout", g_variant_new("(ii@as)", unknown, -1, g_variant_new_strv(nullptr, 0))).error,
        "org.freedesktop.DBus.Error.InvalidArgs");
  }

  const int32_t ids[] = {5, 9, 1};
  Reply group = menu_call(
      "GetGroupProperties",
      g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 3, sizeof(int32_t)),
                    g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(group.value) << group.error;
  EXPECT_EQ(print(group.value.get()),
            "([(5, {'label': <'Version 1'>, 'enabled': <false>}), (1, {'label': <'Show__Me'>})],)");

  Reply label = menu_call("GetProperty", g_variant_new("(is)", 3, "toggle-type"));
  ASSERT_TRUE(label.value) << label.error;
  EXPECT_EQ(print(label.value.get()), "(<'checkmark'>,)");
  EXPECT_EQ(menu_call("GetProperty", g_variant_new("(is)", 1, "enabled")).error,
            "org.freedesktop.DBus.Error.InvalidArgs");

  Reply about = menu_call("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(about.value) << about.error;
  EXPECT_EQ(print(about.value.get()), "(false,)");
}

TEST_F(GtkTrayTest, OnlyClicksOnEnabledItemsReachTheProgram) {
  create_tray();
  struct Case {
    int32_t id;
    const char* event;
    const char* heard;  // the menu id the program hears, or "" for nothing
    const char* error;  // the D-Bus error of the call
  } cases[] = {
      {1, "clicked", "show", ""},
      {3, "clicked", "minimised", ""},
      {1, "hovered", "", ""},
      {2, "clicked", "", ""},  // a separator
      {5, "clicked", "", ""},  // disabled
      {0, "clicked", "", ""},  // the root
      {6, "clicked", "", "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const Case& c : cases) {
    menu_events.clear();
    Reply reply = menu_call("Event", g_variant_new("(isvu)", c.id, c.event, g_variant_new_int32(0), 0u));
    EXPECT_EQ(reply.error, c.error) << c.id << " " << c.event;
    settle();
    EXPECT_EQ(menu_events, c.heard[0] ? std::vector<std::string>{c.heard} : std::vector<std::string>{})
        << c.id << " " << c.event;
  }

  menu_events.clear();
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 4, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  Reply group = menu_call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(group.value) << group.error;
  EXPECT_EQ(print(group.value.get()), "([42],)");
  settle();
  EXPECT_EQ(menu_events, (std::vector<std::string>{"other", "show"}));
}

// A handler may run a loop of its own (a message box) or replace the menu: the host has its answer
// before the handler runs.
TEST_F(GtkTrayTest, TheHostIsAnsweredBeforeTheProgramHearsOfAClick) {
  TrayOptions options{"main-tray", "Lumaro Calendar", sample_menu(), nullptr, nullptr};
  bool answered = false;
  bool answered_before_click = false;
  options.on_menu = [&](const std::string&) {
    answered_before_click = spin_until([&] { return answered; }, 2s);
    TrayMenu menu = sample_menu();
    menu[2].checked = false;
    ASSERT_TRUE(tray_->set_menu(std::move(menu)));
  };
  auto tray = GtkTray::create(app_connection_.get(), std::move(options), kIcon, 2);
  ASSERT_TRUE(tray) << tray.error();
  tray_ = std::move(*tray);
  SignalLog signals(host_.get(), unique_name());

  g_dbus_connection_call(
      host_.get(), unique_name(), kTrayMenuPath, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 3, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
      &answered);
  ASSERT_TRUE(spin_until([&] { return !signals.lines.empty(); }));
  EXPECT_TRUE(answered_before_click);
  EXPECT_EQ(signals.lines, std::vector<std::string>{"/MenuBar LayoutUpdated (uint32 2, 0)"});
  Reply state = menu_call("GetProperty", g_variant_new("(is)", 3, "toggle-state"));
  ASSERT_TRUE(state.value) << state.error;
  EXPECT_EQ(print(state.value.get()), "(<0>,)");
}

TEST_F(GtkTrayTest, ShownWhileAWatcherWithAHostHasTheItem) {
  create_tray();
  settle();
  EXPECT_FALSE(tray_->shown()) << "no watcher yet";

  watcher().appear();
  ASSERT_TRUE(spin_until([&] { return tray_->shown(); }));
  EXPECT_EQ(watcher().services, std::vector<std::string>{unique_name()});

  ASSERT_TRUE(tray_->set_visible(false));
  EXPECT_FALSE(tray_->shown());
  ASSERT_TRUE(tray_->set_visible(true));
  EXPECT_TRUE(tray_->shown());

  watcher().set_host(false);
  ASSERT_TRUE(spin_until([&] { return !tray_->shown(); })) << "the host went";
  watcher().set_host(true);
  ASSERT_TRUE(spin_until([&] { return tray_->shown(); })) << "a host came";

  watcher().vanish();
  ASSERT_TRUE(spin_until([&] { return !tray_->shown(); })) << "the watcher went";
  watcher().appear();
  ASSERT_TRUE(spin_until([&] { return tray_->shown(); })) << "a watcher came back";
  EXPECT_EQ(watcher().services, (std::vector<std::string>{unique_name(), unique_name()}));
}

TEST_F(GtkTrayTest, AWatcherWithoutAHostDoesNotShowTheIcon) {
  watcher().set_host(false);
  watcher().appear();
  create_tray();
  ASSERT_TRUE(spin_until([&] { return watcher().services.size() == 1; }));
  settle();
  EXPECT_FALSE(tray_->shown());
}

TEST_F(GtkTrayTest, ATrayThatGoesWhileItsRegistrationIsPendingIsLeftAlone) {
  watcher().hold_registrations();
  watcher().appear();
  create_tray();
  ASSERT_TRUE(spin_until([&] { return watcher().held_count() == 1; }));
  EXPECT_FALSE(tray_->shown());
  tray_.reset();
  watcher().release();
  settle();
}

TEST(GtkTrayWithoutBusTest, ExistsButIsNeverShown) {
  auto tray =
      GtkTray::create(nullptr, TrayOptions{"main-tray", "Tip", sample_menu(), nullptr, nullptr}, kIcon, 2);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_TRUE((*tray)->set_menu({}));
  EXPECT_TRUE((*tray)->set_visible(false));
  EXPECT_FALSE((*tray)->shown());

  auto wrong = GtkTray::create(nullptr, TrayOptions{}, kIcon, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "create tray: the icon is not 3 x 3 RGBA pixels");
}

}  // namespace
}  // namespace lumaro::shell::gtk
