#include "tray_base/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/latch.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeWindow;
using Item = shell::TrayMenuItem;
using Kind = shell::TrayMenuItem::Kind;

Item item(std::string id, std::string text, bool enabled = true) {
  return {Kind::item, id, text, enabled, false};
}
Item check(std::string id, std::string text, bool checked) { return {Kind::check, id, text, true, checked}; }
Item separator() { return {Kind::separator, "", "", true, false}; }

}  // namespace
}  // namespace lumaro

namespace lumaro::shell {
void PrintTo(const TrayMenuItem& item, std::ostream* out) {
  static constexpr const char* kKinds[] = {"item", "check", "separator"};
  *out << kKinds[static_cast<int>(item.kind)] << " '" << item.id << "' \"" << item.text << "\""
       << (item.enabled ? "" : " disabled") << (item.checked ? " checked" : "");
}
}  // namespace lumaro::shell

namespace lumaro {
namespace {

// The web-app host's tray configuration: no Hide, no Always on Top, Refresh and Sign Out.
TrayBaseConfig host_config() {
  TrayBaseConfig config;
  config.app_name = "Lumaro Calendar";
  config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  config.include_hide_item = false;
  config.include_always_on_top_item = false;
  return config;
}

TEST(TrayMenuTest, HoldsExactlyTheItemsOfTheConfiguration) {
  TrayBaseState host(host_config(), "/nonexistent/settings.json", PersistedSettings{.start_minimised = true});
  EXPECT_THAT(build_tray_menu(host, "2.0.7"),
              ElementsAre(item("show", "Show Lumaro Calendar"), separator(),
                          check("start-minimised", "Start Minimised", true), separator(),
                          item("extra:refresh", "Refresh"), item("extra:sign-out", "Sign Out"), separator(),
                          item("check-updates", "Check for Updates"), item("version", "Version 2.0.7", false),
                          item("quit", "Quit")));

  TrayBaseConfig plain;  // both flags on, no extra items
  plain.app_name = "App";
  TrayBaseState full(plain, "/nonexistent/settings.json", PersistedSettings{.always_on_top = true});
  EXPECT_THAT(build_tray_menu(full, "1.2.3-rc.1+build.7"),
              ElementsAre(item("show", "Show App"), item("hide", "Hide App"), separator(),
                          check("always-on-top", "Always on Top", true),
                          check("start-minimised", "Start Minimised", false), separator(),
                          item("check-updates", "Check for Updates"),
                          item("version", "Version 1.2.3-rc.1+build.7", false), item("quit", "Quit")));
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    shell::WindowOptions options;
    options.label = "main";
    main_ = static_cast<FakeWindow*>(*app_.create_window(options));
    state_ = *init_tray_state(host_config(), dir_.path());
    window_ = std::make_shared<WindowBehaviour>(state_, quit_, app_.proxy(), app_.args);
  }

  std::shared_ptr<Tray> make_tray(std::chrono::milliseconds before_quit_limit = kBeforeQuitLimit,
                                  std::optional<UpdateSetup> updates = std::nullopt) {
    Tray::Parts parts;
    parts.state = state_;
    parts.quit = quit_;
    parts.window = window_;
    parts.proxy = app_.proxy();
    parts.version = "2.0.7";
    parts.launch_at_login = [this](bool on) {
      login_.push_back(on);
      if (system_starts_) *system_starts_ = on;
      return launch_at_login_result_;
    };
    if (system_starts_) {
      parts.launch_at_login_state = [this]() -> Result<bool> {
        if (!*system_starts_) return fail("launch at login", "Access is denied");
        return **system_starts_;
      };
    }
    parts.before_quit_limit = before_quit_limit;
    parts.updates = std::move(updates);
    parts.on_extra_item = [this](std::string_view id) { told_.push_back("extra item " + std::string(id)); };
    parts.on_check_updates = [this] { told_.push_back("check for updates"); };
    parts.on_settings_changed = [this](const PersistedSettings& settings) {
      std::ostringstream line;
      line << std::boolalpha << "settings alwaysOnTop=" << settings.always_on_top
           << " opacity=" << settings.opacity << " startMinimised=" << settings.start_minimised;
      told_.push_back(line.str());
    };
    parts.on_update_status = [this](const UpdateStatus& status) {
      told_.push_back("update status " + std::string(update_status_name(status.kind)) + " | " +
                      status.detail.value_or("-") +
                      (app_.proxy()->on_ui_thread() ? "" : " (off the UI thread)"));
    };
    auto tray = std::make_shared<Tray>(std::move(parts));
    EXPECT_TRUE(tray->create_tray(app_, std::nullopt));
    return tray;
  }

  // Chooses a menu item as the tray host reports it.
  void choose(const std::string& id) { app_.tray->on_menu(id); }
  // The file once the saves asked for so far are written.
  std::string settings_file() {
    state_->flush_settings();
    return read_file(state_->settings_path).value_or("(none)");
  }

  testing::TempDir dir_;
  FakeApp app_;
  FakeWindow* main_ = nullptr;
  std::shared_ptr<TrayBaseState> state_;
  std::shared_ptr<QuitFlag> quit_ = std::make_shared<QuitFlag>();
  std::shared_ptr<WindowBehaviour> window_;
  std::vector<bool> login_;
  Status launch_at_login_result_ = ok();
  // Set: the system says whether it will start the program at login (nothing: it cannot say).
  std::optional<std::optional<bool>> system_starts_;
  // What the tray's hooks were told, one line each.
  std::vector<std::string> told_;
};

TEST_F(TrayTest, CreatesTheIconWithTheNameAsTooltipAndTheMenu) {
  auto tray = make_tray();
  ASSERT_TRUE(app_.tray);
  EXPECT_EQ(app_.tray->id, "main-tray");
  EXPECT_EQ(app_.tray->tooltip, "Lumaro Calendar");
  EXPECT_EQ(app_.tray->menu, build_tray_menu(*state_, "2.0.7"));
  // No update context: no background checks.
  EXPECT_TRUE(app_.worker_names().empty());

  FakeApp failing;
  failing.create_tray_fails = true;
  Tray::Parts parts;
  parts.state = state_;
  parts.proxy = failing.proxy();
  EXPECT_EQ(std::make_shared<Tray>(parts)->create_tray(failing, "tip").error(), "default window icon");
}

TEST_F(TrayTest, StartMinimisedTogglesSaveSwitchLoginShowAndRefreshTheMenu) {
  auto tray = make_tray();
  choose("start-minimised");
  app_.drain_ui();
  EXPECT_THAT(settings_file(), ::testing::HasSubstr("\"startMinimised\": true"));
  EXPECT_FALSE(main_->visible);
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", true));

  choose("start-minimised");
  app_.drain_ui();
  EXPECT_THAT(settings_file(), ::testing::HasSubstr("\"startMinimised\": false"));
  EXPECT_TRUE(main_->visible);  // switched off: the window shows
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", false));
  EXPECT_THAT(login_, ElementsAre(true, false));
  EXPECT_THAT(told_, ElementsAre("settings alwaysOnTop=false opacity=1 startMinimised=true",
                                 "settings alwaysOnTop=false opacity=1 startMinimised=false"));
}

// The user turned the start at login off outside the program (Windows' Startup settings): the menu
// shows what the system will do, and choosing the item switches it on there again.
TEST_F(TrayTest, StartMinimisedShowsWhetherTheSystemWillStartTheProgram) {
  state_->with_settings([](PersistedSettings& settings) { settings.start_minimised = true; });
  system_starts_ = std::optional<bool>(false);
  auto tray = make_tray();
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", false));

  choose("start-minimised");
  app_.drain_ui();
  EXPECT_THAT(login_, ElementsAre(true));
  EXPECT_THAT(settings_file(), ::testing::HasSubstr("\"startMinimised\": true"));
  EXPECT_FALSE(main_->visible);
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", true));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_THAT(told_[0], ::testing::HasSubstr("startMinimised=true"));

  choose("start-minimised");
  EXPECT_THAT(login_, ElementsAre(true, false));
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", false));

  // A system that cannot say leaves the setting to say it.
  system_starts_ = std::optional<bool>();
  choose("start-minimised");
  EXPECT_THAT(login_, ElementsAre(true, false, true));
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", true));
}

TEST_F(TrayTest, AFailedSaveOrLoginSwitchStillFlipsTheSetting) {
  auto tray = make_tray();
  launch_at_login_result_ = fail("launch at login", "Permission denied");
  std::filesystem::remove_all(dir_.path());
  ASSERT_TRUE(make_directories(state_->settings_path));  // a folder where the file should be
  choose("start-minimised");
  EXPECT_EQ(app_.tray->menu[2], check("start-minimised", "Start Minimised", true));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_THAT(told_[0], ::testing::HasSubstr("startMinimised=true"));
}

TEST_F(TrayTest, AlwaysOnTopKeepsTheWindowAboveAndTellsListeners) {
  TrayBaseConfig config = host_config();
  config.include_always_on_top_item = true;
  state_ = *init_tray_state(config, dir_.path());
  window_ = std::make_shared<WindowBehaviour>(state_, quit_, app_.proxy(), app_.args);
  auto tray = make_tray();
  choose("always-on-top");
  EXPECT_TRUE(main_->on_top);
  EXPECT_EQ(app_.tray->menu[2], check("always-on-top", "Always on Top", true));
  EXPECT_THAT(told_, ElementsAre("settings alwaysOnTop=true opacity=1 startMinimised=false"));
  EXPECT_TRUE(login_.empty());
}

TEST_F(TrayTest, ItemsAndIconClicksActAsTheirIdsSay) {
  auto tray = make_tray();
  struct Case {
    const char* id;
    std::vector<std::string> told;
    bool shows;
  } cases[] = {
      {"extra:refresh", {"extra item refresh"}, false},
      {"extra:sign-out", {"extra item sign-out"}, false},
      {"extra:a:b", {"extra item a:b"}, false},         // only the first six characters go
      {"check-updates", {"check for updates"}, false},  // with no update checks in this build
      {"show", {}, true},
      {"version", {}, false},
      {"Show", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    told_.clear();
    main_->visible = false;
    choose(c.id);
    app_.drain_ui();
    EXPECT_EQ(told_, c.told) << c.id;
    EXPECT_EQ(main_->visible, c.shows) << c.id;
  }
  EXPECT_FALSE(quit_->is_set());

  main_->visible = false;
  app_.tray->on_icon(shell::TrayIconEvent::other);
  app_.drain_ui();
  EXPECT_FALSE(main_->visible);
  app_.tray->on_icon(shell::TrayIconEvent::activate);
  app_.drain_ui();
  EXPECT_TRUE(main_->visible);
}

// A build that checks for updates: the host hears of the choice at once, even though this check
// cannot run, and of the check's status afterwards, on the UI thread.
TEST_F(TrayTest, CheckForUpdatesIsToldAtOnceAndTheCheckReportsItsStatusOnTheUiThread) {
  UpdateSetup updates;  // no endpoints: no updater can be made
  updates.build.version = "2.0.7";
  auto tray = make_tray(kBeforeQuitLimit, std::move(updates));
  choose("check-updates");
  EXPECT_THAT(told_, ElementsAre("check for updates"));
  testing::run_worker(app_, "update-check");
  EXPECT_THAT(told_, ElementsAre("check for updates",
                                 "update status error | Updater does not have any endpoints set."));
}

TEST_F(TrayTest, QuitRunsTheHookOffTheUiThreadThenClosesAndExits) {
  auto tray = make_tray();
  std::vector<std::string> hook_threads;
  state_->set_before_quit_hook(
      [&] { hook_threads.push_back(app_.proxy()->on_ui_thread() ? "ui" : "worker"); });
  choose("quit");
  EXPECT_TRUE(quit_->quitting());
  // Nothing happened on the UI thread yet: the rest is the "quit" thread's.
  EXPECT_THAT(app_.worker_names(), ElementsAre("quit"));
  EXPECT_FALSE(main_->destroyed);
  testing::run_worker(app_, "quit", {"before-quit"});
  EXPECT_THAT(hook_threads, ElementsAre("worker"));
  EXPECT_TRUE(main_->destroyed);
  EXPECT_FALSE(app_.tray_visible);
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
}

TEST_F(TrayTest, QuitWithAHookThatNeverReturnsExitsAfterTheLimit) {
  auto tray = make_tray(std::chrono::milliseconds(50));
  testing::Latch release(1);
  state_->set_before_quit_hook([&] { release.wait(); });
  choose("quit");
  std::function<void()> quit;
  {
    std::lock_guard lock(app_.workers_mutex);
    quit = std::move(app_.workers.front().second);
    app_.workers.clear();
  }
  std::thread hook_thread;
  std::thread quit_thread([&] {
    quit();  // starts "before-quit" through the fake, which keeps it; run it for real here
  });
  while (true) {
    std::lock_guard lock(app_.workers_mutex);
    if (!app_.workers.empty()) {
      hook_thread = std::thread(std::move(app_.workers.front().second));
      app_.workers.clear();
      break;
    }
  }
  quit_thread.join();  // gave up on the hook after the limit
  app_.drain_ui();
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
  release.count_down();
  hook_thread.join();
}

TEST_F(TrayTest, QuitWithoutAThreadLeavesTheFlagSetAndNothingElse) {
  auto tray = make_tray();
  app_.spawn_fails = true;
  choose("quit");
  EXPECT_TRUE(quit_->quitting());
  app_.drain_ui();
  EXPECT_FALSE(main_->destroyed);
  EXPECT_TRUE(app_.exit_requests.empty());
}

}  // namespace
}  // namespace lumaro
