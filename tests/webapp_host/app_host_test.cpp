#include "webapp_host/app_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"
#include "tray_base/tray_state.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/page_scripts.h"

namespace lumaro {
namespace {

using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeWindow;

constexpr const char* kBase = "https://www.tandor.com/calendar";

class AppHostTest : public ::testing::Test {
 protected:
  AppHostTest() {
    app_.data_dir = dir_ / "data";
    app_.downloads = dir_ / "Downloads";
    main_window_flags(app_)->sleep = [](std::chrono::milliseconds) {};
  }

  Status run_setup() { return setup(app_, {"Lumaro Calendar", kBase}, testing::test_provider()); }

  FakeWindow& started() {
    auto status = run_setup();
    EXPECT_TRUE(status) << status.error();
    return *app_.fake_window("main");
  }

  std::string base_url() { return app_.state<WebAppHost>()->base_url->get().text(); }

  testing::TempDir dir_;
  FakeApp app_;
};

TEST_F(AppHostTest, SetupCreatesTheHiddenMainWindowOnTheLoadingPage) {
  FakeWindow& main = started();
  const auto& options = main.options;
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.title, "Lumaro Calendar");
  EXPECT_EQ(options.page, "index.html");
  EXPECT_EQ(options.width, 1280.0);
  EXPECT_EQ(options.height, 800.0);
  EXPECT_FALSE(options.visible);
  EXPECT_TRUE(options.resizable);
  EXPECT_EQ(options.user_agent.size(), 117u);
  EXPECT_EQ(options.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
            "Safari/605.1.15");
  EXPECT_EQ(options.data_dir, dir_ / "data" / "webview");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "webview"));
  ASSERT_EQ(options.scripts.size(), 3u);
  EXPECT_EQ(options.scripts[0].source, FONT_FIX_SCRIPT);
  EXPECT_EQ(options.scripts[0].frames, shell::UserScript::Frames::all);
  EXPECT_EQ(options.scripts[1].source, TOOLBAR_HIDE_SCRIPT);
  EXPECT_EQ(options.scripts[1].frames, shell::UserScript::Frames::all);
  EXPECT_EQ(options.scripts[2].source, WINDOW_CHROME_SCRIPT);
  EXPECT_EQ(options.scripts[2].frames, shell::UserScript::Frames::main_only);
  EXPECT_FALSE(main.decorations);
  ASSERT_TRUE(main.background.has_value());
  EXPECT_EQ(main.background->red + main.background->green + main.background->blue + main.background->alpha, 4 * 255);
  // Nothing has navigated yet: the calendar comes after the loading page.
  EXPECT_TRUE(main.navigations.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "settings.json"));
}

TEST_F(AppHostTest, FirstNavigationGoesToTheBaseUrlAfterTheLoadingPageWasDrawn) {
  FakeWindow& main = started();
  EXPECT_THAT(app_.worker_names(), ElementsAre("show-watchdog", "first-navigation"));
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  on_page_drawn(app_, main);
  app_.run_workers();
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
}

TEST_F(AppHostTest, SetupFailsWhenTheSettingsCannotBeRead) {
  ASSERT_TRUE(make_directories(dir_ / "data" / "settings.json"));
  auto status = run_setup();
  ASSERT_FALSE(status);
  EXPECT_EQ(app_.fake_window("main"), nullptr);
}

TEST_F(AppHostTest, SetupFailsWhenTheWindowCannotBeCreated) {
  app_.create_fails = true;
  auto status = run_setup();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "create window: refused");
}

TEST_F(AppHostTest, StoredOpacityIsWrittenBackAsFull) {
  ASSERT_TRUE(make_directories(dir_ / "data"));
  ASSERT_TRUE(write_file(dir_ / "data" / "settings.json",
                         "{\n  \"opacity\": 0.5,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}",
                         kPrivateFileMode, Flush::no));
  FakeWindow& main = started();
  EXPECT_EQ(*read_file(dir_ / "data" / "settings.json"),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}");
  EXPECT_EQ(main.scripts.back(), "document.documentElement.style.opacity = '1';");
}

TEST_F(AppHostTest, StoredChinaPreferenceMovesTheBaseUrl) {
  ASSERT_TRUE(make_directories(dir_ / "data"));
  ASSERT_TRUE(write_file(dir_ / "data" / "settings.json",
                         "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
                         "  \"lumaroHost\": \"tandor.com.cn\"\n}",
                         kPrivateFileMode, Flush::no));
  started();
  EXPECT_EQ(base_url(), "https://www.tandor.com.cn/calendar");
}

TEST_F(AppHostTest, ChromeActionNavigationsAreCancelledAndCarriedOut) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();

  EXPECT_FALSE(on_navigation(app_, "lumaro://localhost/__lumaro_win_chrome__/maximize"));
  app_.drain_ui();
  EXPECT_TRUE(main.maximized);
  EXPECT_FALSE(on_navigation(app_, "https://www.tandor.com/__lumaro_win_chrome__/maximize"));
  app_.drain_ui();
  EXPECT_FALSE(main.maximized);

  EXPECT_FALSE(on_navigation(app_, "https://www.tandor.com/__lumaro_win_chrome__/minimize"));
  app_.drain_ui();
  EXPECT_TRUE(main.minimized);

  EXPECT_FALSE(on_navigation(app_, "https://www.tandor.com.cn/__lumaro_win_chrome__/close/more"));
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
  // A chrome navigation never moves the base URL.
  EXPECT_EQ(base_url(), kBase);

  EXPECT_TRUE(on_navigation(app_, "https://www.tandor.com/__lumaro_win_chrome__/Close"));
  EXPECT_TRUE(on_navigation(app_, "https://www.tandor.com/__lumaro_win_chrome__/drag"));
}

TEST_F(AppHostTest, MaximiseWhenTheStateQueryFailsMaximises) {
  FakeWindow& main = started();
  main.maximized = true;
  main.maximized_query_fails = true;
  on_navigation(app_, "https://www.tandor.com/__lumaro_win_chrome__/maximize");
  app_.drain_ui();
  EXPECT_EQ(main.calls.back(), "maximize");
}

TEST_F(AppHostTest, RefreshLoadsTheBaseUrlNotTheCurrentPage) {
  FakeWindow& main = started();
  app_.workers.clear();
  on_navigation(app_, "https://www.tandor.com.cn/somewhere/else?x=1");
  EXPECT_EQ(base_url(), "https://www.tandor.com.cn/calendar");
  EXPECT_FALSE(on_navigation(app_, "https://www.tandor.com.cn/__lumaro_win_chrome__/refresh"));
  EXPECT_THAT(app_.worker_names(), ElementsAre("chrome-refresh"));
  app_.run_workers();
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre("https://www.tandor.com.cn/calendar"));
}

TEST_F(AppHostTest, OrdinaryNavigationsAreAllowed) {
  started();
  for (const char* url : {"https://www.tandor.com/calendar", "https://signin.tandorid.com/login",
                          "https://example.org/", "about:blank", "lumaro://localhost/index.html"}) {
    EXPECT_TRUE(on_navigation(app_, url)) << url;
  }
  EXPECT_EQ(base_url(), kBase);
}

TEST_F(AppHostTest, NewWindowRequestsNeverOpenAWindow) {
  struct Case {
    const char* url;
    const char* navigated;  // loaded in the main web view instead
    const char* opened;     // handed to the default browser
  } cases[] = {
      {"https://unrelated.example/page", nullptr, "https://unrelated.example/page"},
      {"mailto:someone@example.org", nullptr, "mailto:someone@example.org"},
      {"about:blank", nullptr, nullptr},
      {"about:blank#blocked", nullptr, nullptr},
      {"file:///etc/passwd", nullptr, nullptr},
      {"https://signin.tandorid.com/login?x=1", "https://signin.tandorid.com/login?x=1", nullptr},
      {"https://www.tandor.com/other", "https://www.tandor.com/other", nullptr},
      {"https://www.tandor.com/__lumaro_win_chrome__/close", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    FakeApp app;
    testing::TempDir dir;
    app.data_dir = dir.path();
    main_window_flags(app)->sleep = [](std::chrono::milliseconds) {};
    ASSERT_TRUE(setup(app, {"Lumaro Calendar", kBase}, testing::test_provider()));
    app.drain_ui();
    auto* main = app.fake_window("main");
    main->navigations.clear();
    on_new_window(app, c.url);
    app.drain_ui();
    EXPECT_EQ(app.windows().size(), 1u) << c.url;
    EXPECT_EQ(main->navigations, c.navigated ? std::vector<std::string>{c.navigated} : std::vector<std::string>{})
        << c.url;
    EXPECT_EQ(app.opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.url;
  }
}

TEST_F(AppHostTest, ChromeCloseThroughANewWindowHidesTheMainWindow) {
  FakeWindow& main = started();
  app_.drain_ui();
  ASSERT_TRUE(main.visible);
  on_new_window(app_, "https://www.tandor.com/__lumaro_win_chrome__/close");
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
}

TEST_F(AppHostTest, EveryPageLoadEvaluatesTheThreeScriptsInOrder) {
  FakeWindow& main = started();
  main.scripts.clear();
  on_page_load(app_, main, shell::PageLoadEvent::started, "https://www.tandor.com/calendar");
  on_page_load(app_, main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
  EXPECT_THAT(main.scripts, ElementsAre(FONT_FIX_SCRIPT, TOOLBAR_HIDE_SCRIPT, WINDOW_CHROME_SCRIPT, FONT_FIX_SCRIPT,
                                        TOOLBAR_HIDE_SCRIPT, WINDOW_CHROME_SCRIPT));
}

TEST_F(AppHostTest, FinishedProviderPageMovesTheBaseUrlToItsRegion) {
  FakeWindow& main = started();
  on_page_load(app_, main, shell::PageLoadEvent::started, "https://www.tandor.com.cn/calendar");
  EXPECT_EQ(base_url(), kBase);
  on_page_load(app_, main, shell::PageLoadEvent::finished, "https://www.tandor.com.cn/calendar");
  EXPECT_EQ(base_url(), "https://www.tandor.com.cn/calendar");
}

TEST_F(AppHostTest, TrayRefreshLoadsTheBaseUrl) {
  FakeWindow& main = started();
  app_.emit("tray:action", "\"refresh\"");
  app_.emit("tray:action", "\"something-else\"");
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
}

TEST_F(AppHostTest, DownloadsGoToTheDownloadsFolderWithANotification) {
  started();
  ASSERT_TRUE(make_directories(dir_ / "Downloads"));
  ASSERT_TRUE(write_file(dir_ / "Downloads" / "report.pdf", "x", kPrivateFileMode, Flush::no));
  std::string path = on_download_requested(app_, {"https://www.tandor.com/files/report.pdf", "report.pdf"});
  EXPECT_EQ(path, (dir_ / "Downloads" / "report (1).pdf").string());

  on_download_finished(app_, {"https://www.tandor.com/files/report.pdf", path, true});
  on_download_finished(app_, {"https://www.tandor.com/files/x", std::nullopt, false});
  EXPECT_THAT(app_.notifications,
              ElementsAre(std::pair<std::string, std::string>{"Lumaro Calendar download complete",
                                                              "report (1).pdf saved to Downloads"},
                          std::pair<std::string, std::string>{"Lumaro Calendar download failed",
                                                              "Could not download file"}));
}

TEST_F(AppHostTest, OnlyProviderPagesGetTheNotificationPermission) {
  started();
  struct Case {
    shell::Permission permission;
    const char* origin;
    bool granted;
  } cases[] = {
      {shell::Permission::notifications, "https://www.tandor.com/calendar", true},
      {shell::Permission::notifications, "https://www.tandor.com.cn/calendar", true},
      {shell::Permission::notifications, "https://signin.tandorid.com/", true},
      {shell::Permission::notifications, "http://www.tandor.com/calendar", false},
      {shell::Permission::notifications, "https://tandor.com.example.org/", false},
      {shell::Permission::notifications, "lumaro://localhost/index.html", false},
      {shell::Permission::other, "https://www.tandor.com/calendar", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_permission_request(app_, c.permission, c.origin), c.granted) << c.origin;
}

TEST_F(AppHostTest, ShortcutsActOnTheMainWindow) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();
  on_shortcut(app_, shell::Shortcut::refresh);
  app_.run_workers();
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
  on_shortcut(app_, shell::Shortcut::zoom_in);
  on_shortcut(app_, shell::Shortcut::zoom_reset);
  EXPECT_THAT(main.zooms, ElementsAre(shell::Shortcut::zoom_in, shell::Shortcut::zoom_reset));
  on_shortcut(app_, shell::Shortcut::hide);
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
  on_shortcut(app_, shell::Shortcut::quit);
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
}

TEST_F(AppHostTest, FirstExitRequestIsReplacedByTheExitPersistSequence) {
  started();
  app_.workers.clear();
  shell::ExitRequest first{0};
  handle_exit_request(app_, first);
  EXPECT_TRUE(first.prevent_exit);
  EXPECT_THAT(app_.worker_names(), ElementsAre("exit-persist"));

  // A second request passes at once, even while the save is still running.
  shell::ExitRequest second{0};
  handle_exit_request(app_, second);
  EXPECT_FALSE(second.prevent_exit);
  EXPECT_THAT(app_.worker_names(), ElementsAre("exit-persist"));

  app_.run_workers();
  EXPECT_TRUE(app_.state<QuitFlag>()->is_set());
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
  // The session was read from the web view to be saved.
  EXPECT_EQ(app_.fake_window("main")->cookie_source.list_calls, 1);
}

TEST_F(AppHostTest, ExitAfterTheApplicationsOwnQuitIsNotHeldBack) {
  started();
  app_.state<QuitFlag>()->exchange(true);
  shell::ExitRequest request{0};
  handle_exit_request(app_, request);
  EXPECT_FALSE(request.prevent_exit);
  EXPECT_THAT(app_.worker_names(), ElementsAre("show-watchdog", "first-navigation"));
}

TEST_F(AppHostTest, ExitStaysCancelledWhenTheThreadCannotStartAndTheNextPasses) {
  started();
  app_.spawn_fails = true;
  shell::ExitRequest first{0};
  handle_exit_request(app_, first);
  EXPECT_TRUE(first.prevent_exit);
  shell::ExitRequest second{0};
  handle_exit_request(app_, second);
  EXPECT_FALSE(second.prevent_exit);
}

}  // namespace
}  // namespace lumaro
