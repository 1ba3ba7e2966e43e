#include "webapp_host/app_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"
#include "tray_base/tray_state.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/page_scripts.h"

namespace lumaro {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeApp;
using testing::FakeWindow;

constexpr const char* kBase = "https://www.tandor.com/calendar";
constexpr const char* kChinaBase = "https://www.tandor.com.cn/calendar";

WebViewCookie auth_cookie(std::string domain = ".tandor.com") {
  WebViewCookie cookie;
  cookie.name = "X-TANDOR-WEBAUTH-TOKEN";
  cookie.value = "token";
  cookie.domain = std::move(domain);
  cookie.path = "/";
  cookie.expiry = WebViewCookie::Expiry::at;
  cookie.expires_unix = 4000000000;
  return cookie;
}

// Runs the started worker named `name` on a thread of its own while this thread plays the UI
// thread, until the worker has finished; the workers it starts are kept.
void run_worker(FakeApp& app, std::string_view name) {
  auto it = std::ranges::find(app.workers, name, [](const auto& worker) { return std::string_view(worker.first); });
  ASSERT_NE(it, app.workers.end()) << name;
  std::function<void()> work = std::move(it->second);
  app.workers.erase(it);
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished = true;
  });
  while (!finished) {
    app.drain_ui();
    std::this_thread::yield();
  }
  worker.join();
  app.drain_ui();
}

// The session routines of a set-up application without waits, logging into `logs`.
void quiet_session(FakeApp& app, std::vector<std::string>* logs = nullptr, std::mutex* logs_mutex = nullptr) {
  auto host = app.state<WebAppHost>();
  if (!host) return;
  host->session->sleep = [](std::chrono::milliseconds) {};
  host->session->log = [logs, logs_mutex](std::string_view line) {
    if (logs == nullptr) return;
    std::lock_guard lock(*logs_mutex);
    logs->emplace_back(line);
  };
}

// An application of its own for one table case, set up with its start-up work done.
struct CaseApp {
  enum class Setup { run, skip };

  explicit CaseApp(Setup setup_step = Setup::run) {
    app.data_dir = dir.path();
    main_window_flags(app)->sleep = [](std::chrono::milliseconds) {};
    if (setup_step == Setup::skip) return;
    EXPECT_TRUE(setup(app, {"Lumaro Calendar", kBase}, testing::test_provider()));
    quiet_session(app);
    app.drain_ui();
    app.workers.clear();
  }

  FakeWindow& main() { return *app.fake_window("main"); }

  testing::TempDir dir;
  FakeApp app;
};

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
    quiet_session(app_, &logs_, &logs_mutex_);
    return *app_.fake_window("main");
  }

  std::string base_url() { return app_.state<WebAppHost>()->base_url->get().text(); }

  std::vector<std::string> logs() {
    std::lock_guard lock(logs_mutex_);
    return logs_;
  }

  std::string cookie_file() {
    auto text = read_file(dir_ / "data" / "cookies.json");
    return text ? *text : "(none)";
  }

  testing::TempDir dir_;
  FakeApp app_;
  std::mutex logs_mutex_;
  std::vector<std::string> logs_;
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

TEST_F(AppHostTest, RestoreMakesTheFirstNavigationAfterTheLoadingPageWasDrawn) {
  FakeWindow& main = started();
  EXPECT_THAT(app_.worker_names(), ElementsAre("show-watchdog", "cookie-restore"));
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  on_page_drawn(app_, main);
  run_worker(app_, "cookie-restore");
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
  EXPECT_THAT(logs(), ElementsAre("[cookies] no persisted cookies"));
  EXPECT_THAT(app_.worker_names(), Contains("cookie-poll"));
}

TEST_F(AppHostTest, RestorePutsTheStoredCookiesInBeforeTheCalendarIsRequested) {
  StoredCookie stored = *from_webview_cookie(testing::test_provider(), auth_cookie(), 0);
  ASSERT_TRUE(make_directories(dir_ / "data"));
  ASSERT_TRUE(write_file(dir_ / "data" / "cookies.json", serialise_cookies({stored}), kPrivateFileMode, Flush::no));
  FakeWindow& main = started();
  app_.drain_ui();
  on_page_drawn(app_, main);
  main.calls.clear();
  run_worker(app_, "cookie-restore");
  EXPECT_THAT(logs(), ElementsAre("[cookies] applied 1 cookies from disk", "[cookies] restored persisted Tandor cookies"));
  EXPECT_THAT(main.calls, ElementsAre("add-cookies", "navigate"));
  ASSERT_EQ(main.cookie_source.cookies.size(), 1u);
  EXPECT_EQ(main.cookie_source.cookies[0].name, "X-TANDOR-WEBAUTH-TOKEN");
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
    CaseApp fresh;
    FakeApp& app = fresh.app;
    FakeWindow* main = &fresh.main();
    on_new_window(app, c.url);
    if (c.navigated) {
      EXPECT_THAT(app.worker_names(), ElementsAre("auth-window")) << c.url;
      run_worker(app, "auth-window");
    }
    app.drain_ui();
    EXPECT_TRUE(app.workers.empty()) << c.url;
    EXPECT_EQ(app.windows().size(), 1u) << c.url;
    EXPECT_EQ(main->navigations, c.navigated ? std::vector<std::string>{c.navigated} : std::vector<std::string>{})
        << c.url;
    EXPECT_EQ(app.opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.url;
  }
}

TEST_F(AppHostTest, CallbacksStartTheSessionRoutinesOnlyWhenTheirConditionHolds) {
  enum class Event { navigation, new_window, load_started, load_finished };
  struct Case {
    Event event;
    const char* url;
    const char* worker;  // the thread started, if any
  } cases[] = {
      {Event::navigation, "https://www.tandor.com/", "sign-in-redirect"},
      {Event::navigation, "https://WWW.tandor.com.cn", "sign-in-redirect"},
      {Event::navigation, "https://www.tandor.com/calendar", nullptr},
      {Event::navigation, "https://tandor.com", "sign-in-redirect"},
      {Event::navigation, "https://www.tandor.com/calendar/", nullptr},
      {Event::navigation, "https://signin.tandorid.com/", nullptr},
      {Event::navigation, "https://www.tandor.com/__lumaro_win_chrome__/close", nullptr},
      {Event::new_window, "https://auth.tandorid.com.cn/", "auth-window"},
      {Event::new_window, "https://example.org/", nullptr},
      {Event::load_finished, "https://www.tandor.com/calendar", "save-on-auth"},
      {Event::load_finished, "https://signin.tandorid.com/login", "save-on-auth"},
      {Event::load_started, "https://www.tandor.com/calendar", nullptr},
      {Event::load_finished, "lumaro://localhost/index.html", nullptr},
      {Event::load_finished, "https://example.org/", nullptr},
  };
  for (const auto& c : cases) {
    CaseApp fresh;
    FakeApp& app = fresh.app;
    FakeWindow* main = &fresh.main();
    switch (c.event) {
      case Event::navigation: on_navigation(app, c.url); break;
      case Event::new_window: on_new_window(app, c.url); break;
      case Event::load_started: on_page_load(app, *main, shell::PageLoadEvent::started, c.url); break;
      case Event::load_finished: on_page_load(app, *main, shell::PageLoadEvent::finished, c.url); break;
    }
    EXPECT_EQ(app.worker_names(), c.worker ? std::vector<std::string>{c.worker} : std::vector<std::string>{})
        << c.url;
  }
}

TEST_F(AppHostTest, LandingOnTheBareRootAfterSignInReturnsToTheMovedBaseUrl) {
  struct Case {
    bool signed_in;
    std::vector<std::string> navigations;
  } cases[] = {
      {true, {kChinaBase}},
      {false, {}},
  };
  for (const auto& c : cases) {
    CaseApp fresh;
    FakeApp& app = fresh.app;
    FakeWindow* main = &fresh.main();
    if (c.signed_in) main->cookie_source.cookies = {auth_cookie()};
    EXPECT_TRUE(on_navigation(app, "https://www.tandor.com.cn/"));
    run_worker(app, "sign-in-redirect");
    EXPECT_EQ(main->navigations, c.navigations) << c.signed_in;
  }
}

TEST_F(AppHostTest, FinishedProviderPageSavesTheSessionWhenSignedIn) {
  FakeWindow& main = started();
  on_page_load(app_, main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
  run_worker(app_, "save-on-auth");
  EXPECT_EQ(cookie_file(), "(none)");

  main.cookie_source.cookies = {auth_cookie()};
  on_page_load(app_, main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
  run_worker(app_, "save-on-auth");
  EXPECT_THAT(cookie_file(), HasSubstr("\"name\": \"X-TANDOR-WEBAUTH-TOKEN\""));
  EXPECT_TRUE(logs().empty());
}

TEST_F(AppHostTest, TraySignOutClearsTheSessionAndLoadsTheBaseUrlOfTheMomentItArrived) {
  FakeWindow& main = started();
  app_.drain_ui();
  on_navigation(app_, "https://www.tandor.com.cn/calendar");
  main.cookie_source.cookies = {auth_cookie()};
  main.visible = false;
  main.navigations.clear();
  app_.workers.clear();

  app_.emit("tray:action", "\"sign-out\"");
  EXPECT_THAT(app_.worker_names(), ElementsAre("sign-out"));
  // The view moves on before the thread runs; the sign-out still loads the address of its start.
  on_navigation(app_, "https://www.tandor.com/elsewhere");
  run_worker(app_, "sign-out");

  EXPECT_EQ(cookie_file(), "[]");
  EXPECT_THAT(*read_file(dir_ / "data" / "settings.json"), Not(HasSubstr("lumaroHost")));
  EXPECT_THAT(main.deleted_cookies, ElementsAre("X-TANDOR-WEBAUTH-TOKEN"));
  EXPECT_THAT(main.calls, Contains("clear"));
  EXPECT_THAT(main.navigations, ElementsAre(kChinaBase));
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(logs().empty());
}

TEST_F(AppHostTest, BeforeQuitHookSavesTheSession) {
  FakeWindow& main = started();
  main.cookie_source.cookies = {auth_cookie()};
  auto hook = app_.state<TrayBaseState>()->before_quit_hook(TrayBaseState::HookUse::take);
  ASSERT_TRUE(hook && *hook);
  (*hook)();
  EXPECT_THAT(cookie_file(), HasSubstr("X-TANDOR-WEBAUTH-TOKEN"));
}

TEST_F(AppHostTest, AThreadACallbackCannotStartEndsTheProgram) {
  struct Case {
    const char* what;
    std::function<void(FakeApp&)> act;
  } cases[] = {
      {"setup", [](FakeApp& app) { (void)setup(app, {"Lumaro Calendar", kBase}, testing::test_provider()); }},
      {"navigation", [](FakeApp& app) { on_navigation(app, "https://www.tandor.com/"); }},
      {"new window", [](FakeApp& app) { on_new_window(app, "https://signin.tandorid.com/"); }},
      {"page load",
       [](FakeApp& app) {
         on_page_load(app, *app.window("main"), shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
       }},
      {"sign-out", [](FakeApp& app) { app.emit("tray:action", "\"sign-out\""); }},
  };
  for (const auto& c : cases) {
    CaseApp fresh(std::string_view(c.what) == "setup" ? CaseApp::Setup::skip : CaseApp::Setup::run);
    fresh.app.spawn_fails = true;
    EXPECT_EXIT(c.act(fresh.app), ::testing::ExitedWithCode(101), "failed to spawn thread") << c.what;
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
  EXPECT_THAT(app_.worker_names(), ElementsAre("show-watchdog", "cookie-restore"));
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
