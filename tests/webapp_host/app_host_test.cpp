/*
 * Tests a WebAppHost against a fake shell: a test sends it the events that an engine, a tray or a
 * second start would send, then checks the window calls, the workers started, the files under a
 * temporary directory and the lines logged. Work posted to the UI loop waits for drain_ui, and a
 * started thread waits in the worker list until run_worker runs it by name, so a test decides the
 * order of steps that would otherwise race. The AppHostTest fixture holds one host for a whole
 * test, while the tables that need a fresh host build a CaseApp for a row, so that no base URL,
 * cookie or settings file passes to the next. The shutdown test near the end uses real threads
 * instead, because it is about what outlives what.
 */
#include "webapp_host/app_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/fake_shell.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"
#include "tray_base/tray_state.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/cookies/shell_session.h"
#include "webapp_host/media_permissions.h"
#include "webapp_host/page_scripts.h"

namespace lumaro {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeWindow;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::run_on_worker;
using testing::run_worker;
using ::testing::UnorderedElementsAre;

// The start URL of the descriptor, and so the base URL until something moves it. Navigations are
// compared with it as exact text, so an added slash at the end would fail a test.
constexpr const char* kBase = "https://www.tandor.com/calendar";
// The base URL expected once the main frame has gone to the other region: the host changes and the
// path of the start URL stays.
constexpr const char* kChinaBase = "https://www.tandor.com.cn/calendar";

// The cookie that makes the fake web view count as signed in: with it in cookie_source a save
// writes a file and the post-sign-in redirect loads the calendar.
WebViewCookie auth_cookie(std::string domain = ".tandor.com") {
  WebViewCookie cookie;
  cookie.name = "X-TANDOR-WEBAUTH-TOKEN";
  cookie.value = "token";
  cookie.domain = std::move(domain);
  cookie.path = "/";
  cookie.expiry = WebViewCookie::Expiry::at;
  // Seconds since 1970, which falls in the year 2096, so the cookie does not expire under a test
  // that looks at the real clock.
  cookie.expires_unix = 4000000000;
  return cookie;
}

// Built anew for each call, so a test may change its copy. The name given here comes back as the
// window title, the tray's tooltip and the start of the download notifications.
AppDescriptor descriptor() { return {"Lumaro Calendar", kBase, testing::test_provider()}; }

// The host's session logging into `logs`, or nowhere.
void quiet_session(WebAppHost& host, std::vector<std::string>* logs = nullptr,
                   std::mutex* logs_mutex = nullptr) {
  // The pointers are captured as they are, so the vector and the mutex must outlive the last line
  // logged. A caller that passes logs must pass the mutex too, since it is dereferenced whenever
  // logs is set. The lock is there because workers may log from another thread.
  host.session().log = [logs, logs_mutex](std::string_view line) {
    if (logs == nullptr) return;
    std::lock_guard lock(*logs_mutex);
    logs->emplace_back(line);
  };
}

// An application of its own for one table case, set up with its start-up work done.
struct CaseApp {
  // With skip the host stays null and nothing has been created, so a test can first make the fake
  // application fail and then call create itself.
  enum class Setup { run, skip };

  explicit CaseApp(Setup setup_step = Setup::run) {
    app.data_dir = dir.path();
    if (setup_step == Setup::skip) return;
    // EXPECT and a plain return, because the fatal ASSERT macros return from the function and
    // cannot be used in a constructor.
    auto created = WebAppHost::create(app, descriptor());
    EXPECT_TRUE(created);
    if (!created) return;
    host = *created;
    quiet_session(*host);
    // Runs the work that create posted, then drops the workers it started, the show watchdog and
    // the cookie restore. A table can then compare the whole worker list with the one thread its
    // event should start.
    app.drain_ui();
    app.workers.clear();
  }

  // Dereferences the window without a check, so it may be called only after a set-up that ran and
  // succeeded.
  FakeWindow& main() { return *app.fake_window("main"); }

  // Members are destroyed from the last to the first: the host goes, then the application, and the
  // directory their paths point into goes at the end.
  testing::TempDir dir;
  FakeApp app;
  std::shared_ptr<WebAppHost> host;
};

class AppHostTest : public ::testing::Test {
 protected:
  // The engine's report of a main-frame load that could not resolve its host.
  void on_failed_load(FakeWindow& main, const std::string& url) {
    host_->on_page_load(main, shell::PageLoadEvent::started, url);
    host_->on_load_failed(main,
                          {url, shell::LoadError::Kind::name_resolution, "Name or service not known", {}});
    // The finish carries the same address as a successful load would, so the host can tell the two
    // apart only by the failure reported before it.
    host_->on_page_load(main, shell::PageLoadEvent::finished, url);
  }

  // Only the paths are set; neither directory exists yet. A test that puts a file in place before
  // set-up has to call make_directories first.
  AppHostTest() {
    app_.data_dir = dir_ / "data";
    app_.downloads = dir_ / "Downloads";
  }

  // Hands the error back instead of failing the test, for the tests that expect set-up to fail. In
  // that case host_ stays null.
  Status run_setup() {
    auto created = WebAppHost::create(app_, descriptor());
    if (!created) return std::unexpected(created.error());
    host_ = *created;
    return ok();
  }

  // Leaves the posted work and the start-up workers where they are: until the test drains the loop
  // the window is hidden, and the worker list holds "show-watchdog" and "cookie-restore". The log
  // is attached after create returns, so logs() has no line written during create itself.
  FakeWindow& started() {
    auto status = run_setup();
    EXPECT_TRUE(status) << status.error();
    if (host_) quiet_session(*host_, &logs_, &logs_mutex_);
    return *app_.fake_window("main");
  }

  // Asked of the host each time, because navigations and finished loads move the base URL.
  std::string base_url() { return host_->base_url().text(); }

  // Returns a copy made under the lock, so the caller can compare it while workers go on logging.
  std::vector<std::string> logs() {
    std::lock_guard lock(logs_mutex_);
    return logs_;
  }

  // Tells a file that was not written, "(none)", from one saved with no cookies in it, "[]". A
  // signed-out page load leaves the first and a sign-out the second.
  std::string cookie_file() {
    auto text = read_file(dir_ / "data" / "cookies.json");
    return text ? *text : "(none)";
  }

  // Declared first so that it is destroyed last, after the application and the host that were
  // given paths inside it.
  testing::TempDir dir_;
  FakeApp app_;
  std::shared_ptr<WebAppHost> host_;
  std::mutex logs_mutex_;
  std::vector<std::string> logs_;
};

// Set-up alone, with nothing drained: the options are those the window was created with, before
// any posted work could change it.
TEST_F(AppHostTest, SetupCreatesTheHiddenMainWindowOnTheLoadingPage) {
  FakeWindow& main = started();
  const auto& options = main.options;
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.title, "Lumaro Calendar");
  EXPECT_EQ(options.page, "index.html");
  EXPECT_EQ(options.width, 1280.0);
  EXPECT_EQ(options.height, 800.0);
  // create only posts the showing, so the window appears on the loop's first turn, as the next
  // test checks.
  EXPECT_FALSE(options.visible);
  EXPECT_TRUE(options.resizable);
  // The literal below is joined from two parts: 102 characters, counting the space at its end, and
  // 15 more make the 117.
  EXPECT_EQ(options.user_agent.size(), 117u);
  EXPECT_EQ(
      options.user_agent,
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/26.0 "
      "Safari/605.1.15");
  EXPECT_EQ(options.data_dir, dir_ / "data" / "webview");
  // Nothing in the test made this directory, so set-up has to create it, parents included.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "webview"));
  // Fatal, because the checks below index three entries. The first two scripts go to all frames;
  // the third goes to the main frame only, so an embedded frame gets no window bar of its own.
  ASSERT_EQ(options.scripts.size(), 3u);
  EXPECT_EQ(options.scripts[0].source, FONT_FIX_SCRIPT);
  EXPECT_EQ(options.scripts[0].frames, shell::UserScript::Frames::all);
  EXPECT_EQ(options.scripts[1].source, TOOLBAR_HIDE_SCRIPT);
  EXPECT_EQ(options.scripts[1].frames, shell::UserScript::Frames::all);
  EXPECT_EQ(options.scripts[2].source, WINDOW_CHROME_SCRIPT);
  EXPECT_EQ(options.scripts[2].frames, shell::UserScript::Frames::main_only);
  EXPECT_FALSE(main.decorations);
  ASSERT_TRUE(main.background.has_value());
  // If no channel exceeds 255, the sum of 1020 is reached only when all four are 255, which is
  // opaque white. One comparison thus covers the whole colour.
  EXPECT_EQ(main.background->red + main.background->green + main.background->blue + main.background->alpha,
            4 * 255);
  // Nothing has navigated yet: the calendar comes after the loading page.
  EXPECT_TRUE(main.navigations.empty());
  // There was no settings file before, so this one was written by set-up.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "settings.json"));
}

TEST_F(AppHostTest, RestoreMakesTheFirstNavigationOnceTheLoadingPageCommitted) {
  FakeWindow& main = started();
  EXPECT_THAT(app_.worker_names(), ElementsAre("show-watchdog", "cookie-restore"));
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  // Reported before the worker runs, because the restore waits for the loading page to commit;
  // this way it finds its wait already over.
  host_->on_main_frame_committed("lumaro://localhost/index.html");
  run_worker(app_, "cookie-restore");
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
  EXPECT_THAT(logs(), ElementsAre("[cookies] no persisted cookies"));
  // The poll is started by the restore and not by set-up, whose two workers were listed above.
  // Contains is used because the watchdog has not been run or taken out of the list.
  EXPECT_THAT(app_.worker_names(), Contains("cookie-poll"));
}

TEST_F(AppHostTest, RestorePutsTheStoredCookiesInBeforeTheCalendarIsRequested) {
  // Converted and serialised with the application's own functions, so the file has the form the
  // restore reads. The conversion is dereferenced unchecked: the test provider has to accept this
  // cookie.
  StoredCookie stored = *from_webview_cookie(testing::test_provider(), auth_cookie(), 0);
  ASSERT_TRUE(make_directories(dir_ / "data"));
  ASSERT_TRUE(
      write_file(dir_ / "data" / "cookies.json", serialise_cookies({stored}), kPrivateFileMode, Flush::no));
  FakeWindow& main = started();
  app_.drain_ui();
  host_->on_main_frame_committed("lumaro://localhost/index.html");
  // Drops the calls made by set-up and by showing the window, so that the list checked below is
  // the restore's alone.
  main.calls.clear();
  run_worker(app_, "cookie-restore");
  EXPECT_THAT(logs(), ElementsAre("[cookies] applied 1 cookies from disk",
                                  "[cookies] restored persisted Tandor cookies"));
  // The order is the rule here: if the navigation came first, the calendar's first request would
  // go out without the session.
  EXPECT_THAT(main.calls, ElementsAre("add-cookies", "navigate"));
  ASSERT_EQ(main.cookie_source.cookies.size(), 1u);
  EXPECT_EQ(main.cookie_source.cookies[0].name, "X-TANDOR-WEBAUTH-TOKEN");
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
}

// Saves killed in earlier runs left temporary files; the start removes those of other processes,
// whatever their stem, and nothing else.
TEST_F(AppHostTest, SetupRemovesTheTemporaryFilesOfKilledSaves) {
  const std::filesystem::path data = dir_ / "data";
  ASSERT_TRUE(make_directories(data));
  // A file with this process's own number may belong to a save that is still running, so the
  // clean-up must leave it.
  const std::string pid = std::to_string(testing::current_process_id());
  // Removed are the names with another process's number, both with the stem "cookies" and with
  // "settings.json". Kept are the one with this process's number, the one whose ending "x" is no
  // number, and "notes.tmp.14", whose stem is not one of those cleaned up.
  for (const std::string& name :
       std::vector<std::string>{"cookies.tmp.12", "cookies.tmp.4000000", "settings.json.tmp.13",
                                "cookies.tmp." + pid, "cookies.tmp.x", "notes.tmp.14"}) {
    ASSERT_TRUE(write_file(data / name, "[]", kPrivateFileMode, Flush::no)) << name;
  }
  started();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
      left.push_back(entry.path().filename().string());
    }
  }
  // A directory is listed in no set order, so the names are sorted before ElementsAre compares
  // them. A digit sorts before "x", which puts the file with the process number first.
  std::ranges::sort(left);
  EXPECT_THAT(left, ElementsAre("cookies.tmp." + pid, "cookies.tmp.x", "notes.tmp.14"));
}

TEST_F(AppHostTest, SetupFailsWhenTheSettingsCannotBeRead) {
  // A directory of that name makes reading fail even for a user whom file permissions do not stop.
  // It also differs from a missing file, with which set-up succeeds.
  ASSERT_TRUE(make_directories(dir_ / "data" / "settings.json"));
  auto status = run_setup();
  ASSERT_FALSE(status);
  // The settings are read before the window is made, so a failed start leaves no window behind.
  EXPECT_EQ(app_.fake_window("main"), nullptr);
}

TEST_F(AppHostTest, SetupCreatesTheTrayAndFailsWithoutIt) {
  started();
  ASSERT_TRUE(app_.tray);
  EXPECT_EQ(app_.tray->id, "main-tray");
  EXPECT_EQ(app_.tray->tooltip, "Lumaro Calendar");
  ASSERT_EQ(app_.tray->menu.size(), 10u);
  // The prefix marks an item in the tray's menu. The host itself is given the bare name, as in
  // handle_extra_item("refresh") further down.
  EXPECT_EQ(app_.tray->menu[4].id, "extra:refresh");

  CaseApp failing(CaseApp::Setup::skip);
  // The flag has to be set before create runs, hence the application whose set-up was skipped.
  failing.app.create_tray_fails = true;
  auto created = WebAppHost::create(failing.app, descriptor());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "default window icon");
}

TEST_F(AppHostTest, TrayItemsReachTheHost) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();
  main.navigations.clear();
  // Refresh is posted to the loop and needs the drain below, while sign-out starts its thread at
  // once and can be checked without one.
  app_.tray->on_menu("extra:refresh");
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
  app_.tray->on_menu("extra:sign-out");
  EXPECT_THAT(app_.worker_names(), ElementsAre("sign-out"));
}

// The tray's Quit: the session is saved by the hook, the window goes and the exit goes through.
TEST_F(AppHostTest, TrayQuitSavesTheSessionAndExits) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();
  main.cookie_source.cookies = {auth_cookie()};
  app_.tray->on_menu("quit");
  // The flag is set by the menu call itself, before the worker has run, so whatever asks in the
  // meantime already sees that the application is quitting.
  EXPECT_TRUE(host_->quit_flag().quitting());
  run_worker(app_, "quit", {"before-quit"});
  EXPECT_THAT(cookie_file(), HasSubstr("X-TANDOR-WEBAUTH-TOKEN"));
  EXPECT_TRUE(main.destroyed);
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
  // Since the flag is set, the exit that the quit asked for is let through and is not replaced by
  // a second save.
  shell::ExitRequest request{0};
  host_->handle_exit_request(request);
  EXPECT_FALSE(request.prevent_exit);
}

// A failed load shows the application's error page on the next turn and starts the retry timer;
// the end the engine reports for the failed load does not count as a page that loaded.
TEST_F(AppHostTest, AFailedLoadShowsTheErrorPageAndRetriesUntilAPageLoads) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();
  main.navigations.clear();
  on_failed_load(main, "https://www.tandor.com/calendar");
  EXPECT_TRUE(main.navigations.empty());
  app_.drain_ui();
  ASSERT_EQ(main.navigations.size(), 1u);
  EXPECT_TRUE(main.navigations[0].starts_with("error.html?kind=offline&host=www.tandor.com"))
      << main.navigations[0];
  EXPECT_THAT(app_.worker_names(), ElementsAre("page-retry"));

  // The timer's first pause ends: the retry goes to the page that failed. (Its second wait plays
  // the application's end, so that the timer returns.)
  int waits = 0;
  // True means that the pause ran its full time and false that the application ended during it.
  // The first call makes waits 1 and the retry goes out; the second makes it 2 and the worker
  // returns.
  app_.wait_hook = [&waits](std::chrono::milliseconds) { return ++waits == 1; };
  run_worker(app_, "page-retry");
  EXPECT_THAT(app_.wait_log(), ::testing::Contains(std::chrono::milliseconds(2000)));
  EXPECT_EQ(main.navigations.back(), kBase);

  // The calendar loads: the episode is over and the network coming back changes nothing.
  host_->on_page_load(main, shell::PageLoadEvent::started, kBase);
  host_->on_page_load(main, shell::PageLoadEvent::finished, kBase);
  const size_t count = main.navigations.size();
  host_->on_network_changed(true);
  // A retry would be posted, so without this drain the count below would stay the same even if one
  // had been asked for.
  app_.drain_ui();
  EXPECT_EQ(main.navigations.size(), count);
}

TEST_F(AppHostTest, ASecondCrashOffersThePageTheViewShowedNotTheOneBefore) {
  FakeWindow& main = started();
  app_.drain_ui();
  // The engine reports the start of a load the page began with the address it is leaving; the
  // commit names the page that is really shown.
  host_->on_page_load(main, shell::PageLoadEvent::started, kBase);
  main.play_navigation("https://www.tandor.com/calendar/week", FakeWindow::Frame::main);
  host_->on_page_load(main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar/week");
  main.navigations.clear();
  host_->on_process_ended(main, shell::ProcessEnd::crashed);
  host_->on_process_ended(main, shell::ProcessEnd::crashed);
  app_.drain_ui();
  // Two crashes leave one navigation, to a page that carries the address of the page shown in its
  // query. There "calendar/week" is percent-encoded as "calendar%2Fweek".
  ASSERT_EQ(main.navigations.size(), 1u);
  EXPECT_THAT(main.navigations[0], ::testing::HasSubstr("calendar%2Fweek")) << main.navigations[0];
}

// The engine repeats its report while the page does not answer: one timer serves the hang, nothing
// is reloaded or shown in its place, and the timer ends with the hang.
TEST_F(AppHostTest, AnUnresponsivePageIsWaitedForByOneTimerThatEndsWithTheHang) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();
  main.visible = true;
  main.calls.clear();
  main.navigations.clear();
  for (int report = 0; report < 3; ++report)
    host_->on_responsiveness(main, shell::Responsiveness::unresponsive);
  app_.drain_ui();
  EXPECT_THAT(app_.worker_names(), ElementsAre("page-hang"));
  EXPECT_THAT(main.calls, Not(Contains("reload")));
  EXPECT_THAT(main.navigations, IsEmpty());

  // Its checks come while the hang lasts (the second wait plays the application's end).
  int waits = 0;
  app_.wait_hook = [&waits](std::chrono::milliseconds) { return ++waits == 1; };
  run_worker(app_, "page-hang");
  // Two waits show that the timer looked at the hang after the first pause, found it still there
  // and went on waiting.
  EXPECT_EQ(waits, 2);
  EXPECT_THAT(main.calls, Not(Contains("reload")));

  // A new hang has a timer of its own, which ends as soon as the hang does.
  host_->on_responsiveness(main, shell::Responsiveness::responsive);
  host_->on_responsiveness(main, shell::Responsiveness::unresponsive);
  // The first timer left the list when it was run, so this one entry is the new hang's.
  EXPECT_THAT(app_.worker_names(), ElementsAre("page-hang"));
  host_->on_responsiveness(main, shell::Responsiveness::responsive);
  waits = 0;
  // Up to four waits would succeed here. A timer that missed the end of the hang would raise the
  // count and still stop at the fifth, so the test fails instead of running for ever.
  app_.wait_hook = [&waits](std::chrono::milliseconds) { return ++waits < 5; };
  run_worker(app_, "page-hang");
  // Zero waits: the timer checks whether the hang is still on before it pauses for the first time.
  EXPECT_EQ(waits, 0);
  EXPECT_THAT(main.calls, Not(Contains("reload")));
  EXPECT_THAT(main.navigations, IsEmpty());
}

// A second start's command: show brings the window back, toggle hides a shown window to the tray and
// brings back a hidden or minimised one, quit quits as the tray's Quit does.
TEST_F(AppHostTest, ASecondStartCarriesOutItsCommand) {
  FakeWindow& main = started();
  app_.drain_ui();
  // The command is carried out on the loop, so each one is drained before the window is looked at.
  auto second_start = [&](InstanceCommand command) {
    host_->handle_second_instance(app_, command);
    app_.drain_ui();
  };
  main.visible = false;
  second_start(InstanceCommand::show);
  EXPECT_TRUE(main.visible);
  // The same command again, on a window already shown: show must not act as a toggle.
  second_start(InstanceCommand::show);
  EXPECT_TRUE(main.visible);

  second_start(InstanceCommand::toggle);
  EXPECT_FALSE(main.visible);
  second_start(InstanceCommand::toggle);
  EXPECT_TRUE(main.visible);
  // The window is still marked visible here, so toggle has to look at both states. Going by
  // visible alone, it would hide a window that the user cannot see.
  main.minimized = true;
  second_start(InstanceCommand::toggle);
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);

  app_.workers.clear();
  main.cookie_source.cookies = {auth_cookie()};
  second_start(InstanceCommand::quit);
  EXPECT_TRUE(host_->quit_flag().quitting());
  run_worker(app_, "quit", {"before-quit"});
  EXPECT_THAT(cookie_file(), HasSubstr("X-TANDOR-WEBAUTH-TOKEN"));
  EXPECT_TRUE(main.destroyed);
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
}

TEST_F(AppHostTest, SetupFailsWhenTheWindowCannotBeCreated) {
  // Set before set-up, because the window is created inside create.
  app_.create_fails = true;
  auto status = run_setup();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "create window: refused");
}

TEST_F(AppHostTest, StoredOpacityIsWrittenBackAsFull) {
  ASSERT_TRUE(make_directories(dir_ / "data"));
  // Written in the layout the application itself uses, so the comparison below can take the file's
  // whole text: the opacity goes from 0.5 to 1.0 and everything else stays as it was.
  ASSERT_TRUE(write_file(dir_ / "data" / "settings.json",
                         "{\n  \"opacity\": 0.5,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}",
                         kPrivateFileMode, Flush::no));
  FakeWindow& main = started();
  EXPECT_EQ(*read_file(dir_ / "data" / "settings.json"),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}");
  // The page's own opacity is set to full as well, so the stored 0.5 takes effect nowhere.
  EXPECT_EQ(main.scripts.back(), "document.documentElement.style.opacity = '1';");
}

TEST_F(AppHostTest, RememberedZoomAndBoundsApplyBeforeTheWindowShows) {
  ASSERT_TRUE(make_directories(dir_ / "data"));
  ASSERT_TRUE(write_file(dir_ / "data" / "settings.json",
                         R"({"opacity": 1.0, "alwaysOnTop": false, "startMinimised": false, "zoomLevel": 1.25,
                             "windowBounds": {"x": 40, "y": 50, "width": 1000, "height": 700, "maximized": true}})",
                         kPrivateFileMode, Flush::no));
  FakeWindow& main = started();
  app_.drain_ui();
  ASSERT_TRUE(main.visible);
  // Gives the position of the first such call, or the length of the list if there is none. A
  // missing "set-zoom" would therefore come out after "show" and fail; that "show" itself happened
  // follows from the visible window asserted above.
  auto first = [&](const char* call) { return std::ranges::find(main.calls, call) - main.calls.begin(); };
  EXPECT_LT(first("set-zoom"), first("show"));
  EXPECT_LT(first("set-bounds"), first("show"));
  EXPECT_EQ(main.zoom_factor, 1.25);
  // The bounds are applied once, and the maximised state travels with them, so the window still
  // knows its size of 1000 by 700 for when it is restored.
  ASSERT_EQ(main.applied_bounds.size(), 1u);
  EXPECT_EQ(main.applied_bounds[0], (shell::WindowBounds{shell::ScreenPoint{40, 50}, 1000, 700, true}));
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

TEST_F(AppHostTest, ChromeActionsComeOnlyFromTheBarsMessages) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();

  // The same message maximises and restores; the host picks by asking the window for its present
  // state.
  host_->on_app_message("/__lumaro_win_chrome__/maximize");
  app_.drain_ui();
  EXPECT_TRUE(main.maximized);
  host_->on_app_message("/__lumaro_win_chrome__/maximize");
  app_.drain_ui();
  EXPECT_FALSE(main.maximized);
  host_->on_app_message("/__lumaro_win_chrome__/minimize");
  app_.drain_ui();
  EXPECT_TRUE(main.minimized);
  // Reset so that the check after the refused navigations can notice a minimise that should not
  // have happened.
  main.minimized = false;

  // Messages of any other form do nothing.
  for (const char* message : {"maximize", "/__lumaro_win_chrome__/Close", "/__lumaro_win_chrome__/close/more",
                              "https://www.tandor.com/__lumaro_win_chrome__/close", "/__lumaro_win_chrome__/",
                              "/__lumaro_win_chrome__/refresh ", ""}) {
    host_->on_app_message(message);
  }
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(app_.workers.empty());

  // Navigations to the reserved path, which any page or frame can start, are refused and do nothing.
  const auto calls = main.calls.size();
  for (const char* url : {"lumaro://localhost/__lumaro_win_chrome__/maximize",
                          "https://www.tandor.com/__lumaro_win_chrome__/close",
                          "https://www.tandor.com.cn/__lumaro_win_chrome__/close/more",
                          "https://www.tandor.com/__lumaro_win_chrome__/refresh",
                          "https://evil.example/__lumaro_win_chrome__/minimize"}) {
    // Both frames are tried because refusing must not depend on who asks. Unlike a message, an
    // address with a further segment after a known name, such as close/more, is still refused.
    EXPECT_FALSE(main.play_navigation(url, FakeWindow::Frame::main)) << url;
    EXPECT_FALSE(main.play_navigation(url, FakeWindow::Frame::sub)) << url;
  }
  app_.drain_ui();
  EXPECT_EQ(main.calls.size(), calls);
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(app_.workers.empty());
  // Two of the main frame's addresses were on the other host or region, yet the base URL has not
  // moved: a refused navigation says nothing about where the user is.
  EXPECT_EQ(base_url(), kBase);

  // Other names under the path are ordinary navigations.
  EXPECT_TRUE(host_->on_navigation("https://www.tandor.com/__lumaro_win_chrome__/Close"));
  EXPECT_TRUE(host_->on_navigation("https://www.tandor.com/__lumaro_win_chrome__/drag"));

  host_->on_app_message("/__lumaro_win_chrome__/close");
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
}

TEST_F(AppHostTest, MaximiseWhenTheStateQueryFailsMaximises) {
  FakeWindow& main = started();
  // Maximised, but unable to say so. An answer of true would lead to a restore; a failed query
  // counts as not maximised.
  main.maximized = true;
  main.maximized_query_fails = true;
  host_->on_app_message("/__lumaro_win_chrome__/maximize");
  app_.drain_ui();
  // The call is checked and not the state, which was maximised from the beginning and would prove
  // nothing.
  EXPECT_EQ(main.calls.back(), "maximize");
}

TEST_F(AppHostTest, RefreshLoadsTheBaseUrlNotTheCurrentPage) {
  FakeWindow& main = started();
  // Also drops the queued cookie restore, which would make a navigation of its own.
  app_.workers.clear();
  // Moves the region only: the base URL takes the new host and keeps its own path, and
  // "/somewhere/else?x=1" is not what refresh loads.
  main.play_navigation("https://www.tandor.com.cn/somewhere/else?x=1", FakeWindow::Frame::main);
  EXPECT_EQ(base_url(), "https://www.tandor.com.cn/calendar");
  host_->on_app_message("/__lumaro_win_chrome__/refresh");
  // Posted to the loop, with no thread of its own.
  EXPECT_THAT(app_.worker_names(), IsEmpty());
  EXPECT_THAT(main.navigations, IsEmpty());
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre("https://www.tandor.com.cn/calendar"));
}

TEST_F(AppHostTest, OrdinaryNavigationsAreAllowed) {
  started();
  for (const char* url : {"https://www.tandor.com/calendar", "https://signin.tandorid.com/login",
                          "https://example.org/", "about:blank", "lumaro://localhost/index.html"}) {
    EXPECT_TRUE(host_->on_navigation(url)) << url;
  }
  // None of these moved the base URL, not even the sign-in page, which belongs to the provider but
  // does not hold the calendar.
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
  // A provider address goes to the main view through a worker, and an ordinary web or mail address
  // goes to the default browser. Blank pages, files and the reserved path are dropped, the last
  // although it is on a provider host.
  for (const auto& c : cases) {
    CaseApp fresh;
    FakeApp& app = fresh.app;
    FakeWindow* main = &fresh.main();
    fresh.host->on_new_window(c.url);
    if (c.navigated) {
      EXPECT_THAT(app.worker_names(), ElementsAre("auth-window")) << c.url;
      run_worker(app, "auth-window");
    }
    // Drained for the dropped addresses too, so that anything posted for them by mistake shows in
    // the checks below.
    app.drain_ui();
    EXPECT_TRUE(app.workers.empty()) << c.url;
    EXPECT_EQ(app.windows().size(), 1u) << c.url;
    EXPECT_EQ(main->navigations,
              c.navigated ? std::vector<std::string>{c.navigated} : std::vector<std::string>{})
        << c.url;
    EXPECT_EQ(app.opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{})
        << c.url;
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
      case Event::navigation:
        // Played through the window, so the way from the window to the host is tested as well as
        // the host's answer.
        main->play_navigation(c.url, FakeWindow::Frame::main);
        break;
      case Event::new_window:
        fresh.host->on_new_window(c.url);
        break;
      case Event::load_started:
        fresh.host->on_page_load(*main, shell::PageLoadEvent::started, c.url);
        break;
      case Event::load_finished:
        fresh.host->on_page_load(*main, shell::PageLoadEvent::finished, c.url);
        break;
    }
    // The whole list is compared, so a second worker started beside the expected one fails the
    // row.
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
    // The bare root itself is allowed to load. The redirect is a separate navigation made by the
    // worker, and it depends on the sign-in cookie being there.
    EXPECT_TRUE(main->play_navigation("https://www.tandor.com.cn/", FakeWindow::Frame::main));
    run_worker(app, "sign-in-redirect");
    // The navigation moved the base URL before the worker ran, so a signed-in user is taken to the
    // calendar of the region just entered and not to that of the start URL.
    EXPECT_EQ(main->navigations, c.navigations) << c.signed_in;
  }
}

// Sub-frames are the page's to fill with anything; only the main frame's navigations tell where the
// user is. A signed-in user, so that a redirect started would also load the calendar.
TEST_F(AppHostTest, OnlyTheMainFrameMovesTheRegionOrReturnsToTheCalendar) {
  using Frame = FakeWindow::Frame;
  struct Case {
    Frame frame;
    const char* url;
    bool allowed;
    const char* base_url;     // afterwards
    const char* stored_host;  // "lumaroHost" afterwards; nullptr: none
    bool redirect;            // the post-sign-in redirect starts
  } cases[] = {
      {Frame::main, "https://www.tandor.com.cn/calendar", true, kChinaBase, "www.tandor.com.cn", false},
      {Frame::sub, "https://www.tandor.com.cn/calendar", true, kBase, nullptr, false},
      {Frame::main, "https://tandor.com.cn/", true, kChinaBase, "www.tandor.com.cn", true},
      {Frame::sub, "https://tandor.com.cn/", true, kBase, nullptr, false},
      {Frame::main, "https://www.tandor.com/", true, kBase, "www.tandor.com", true},
      {Frame::sub, "https://www.tandor.com/", true, kBase, nullptr, false},
      {Frame::main, "https://www.tandor.com.cn/__lumaro_win_chrome__/refresh", false, kBase, nullptr, false},
      {Frame::sub, "https://www.tandor.com.cn/__lumaro_win_chrome__/close", false, kBase, nullptr, false},
      {Frame::main, "lumaro://localhost/index.html", true, kBase, nullptr, false},
  };
  for (const auto& c : cases) {
    CaseApp fresh;
    FakeApp& app = fresh.app;
    FakeWindow& main = fresh.main();
    main.cookie_source.cookies = {auth_cookie()};
    // Set-up has already made calls on this window, so they are kept as the starting point and
    // only the redirect's "navigate" is added to them below.
    const auto calls = main.calls;
    const bool allowed = main.play_navigation(c.url, c.frame);
    const std::string what =
        std::string(c.url) + (c.frame == Frame::main ? " by the main frame" : " by a sub-frame");
    EXPECT_EQ(allowed, c.allowed) << what;
    EXPECT_EQ(fresh.host->base_url().text(), c.base_url) << what;
    // Stays null if the file, or the field in it, is missing, so "nothing stored" has one form to
    // compare with.
    Json stored = nullptr;
    if (auto text = read_file(fresh.dir.path() / "settings.json")) {
      if (auto json = parse_json_strict(*text); json && json->contains("lumaroHost"))
        stored = (*json)["lumaroHost"];
    }
    EXPECT_EQ(stored, c.stored_host ? Json(c.stored_host) : Json(nullptr)) << what;
    EXPECT_EQ(app.worker_names(),
              c.redirect ? std::vector<std::string>{"sign-in-redirect"} : std::vector<std::string>{})
        << what;
    if (c.redirect) run_worker(app, "sign-in-redirect");
    app.drain_ui();
    // The redirect loads the calendar on the region the main frame went to; nothing else touches
    // the window.
    EXPECT_EQ(main.navigations,
              c.redirect ? std::vector<std::string>{c.base_url} : std::vector<std::string>{})
        << what;
    auto expected_calls = calls;
    if (c.redirect) expected_calls.emplace_back("navigate");
    EXPECT_EQ(main.calls, expected_calls) << what;
  }
}

TEST_F(AppHostTest, FinishedProviderPageSavesTheSessionWhenSignedIn) {
  FakeWindow& main = started();
  host_->on_page_load(main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
  run_worker(app_, "save-on-auth");
  // Without the sign-in cookie no file is written at all, not even an empty list.
  EXPECT_EQ(cookie_file(), "(none)");

  main.cookie_source.cookies = {auth_cookie()};
  host_->on_page_load(main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
  run_worker(app_, "save-on-auth");
  EXPECT_THAT(cookie_file(), HasSubstr("\"name\": \"X-TANDOR-WEBAUTH-TOKEN\""));
  EXPECT_TRUE(logs().empty());
}

TEST_F(AppHostTest, TraySignOutClearsTheSessionAndLoadsTheBaseUrlOfTheMomentItArrived) {
  FakeWindow& main = started();
  app_.drain_ui();
  main.play_navigation("https://www.tandor.com.cn/calendar", FakeWindow::Frame::main);
  main.cookie_source.cookies = {auth_cookie()};
  // Hidden, so that the check at the end can see the sign-out bring the window back.
  main.visible = false;
  main.navigations.clear();
  app_.workers.clear();

  app_.tray->on_menu("extra:sign-out");
  EXPECT_THAT(app_.worker_names(), ElementsAre("sign-out"));
  // The view moves on before the thread runs; the sign-out still loads the address of its start.
  main.play_navigation("https://www.tandor.com/elsewhere", FakeWindow::Frame::main);
  run_worker(app_, "sign-out");

  // The file remains with an empty list, so the next start has no session to restore.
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
  auto hook = host_->tray_state().before_quit_hook(TrayBaseState::HookUse::take);
  // Checked at both levels: that there is a hook, and that it can be called.
  ASSERT_TRUE(hook && *hook);
  run_on_worker(app_, *hook);
  EXPECT_THAT(cookie_file(), HasSubstr("X-TANDOR-WEBAUTH-TOKEN"));
}

TEST_F(AppHostTest, AThreadACallbackCannotStartEndsTheProgram) {
  struct Case {
    const char* what;
    std::function<void(CaseApp&)> act;
  } cases[] = {
      {"setup", [](CaseApp& fresh) { (void)WebAppHost::create(fresh.app, descriptor()); }},
      {"navigation",
       [](CaseApp& fresh) {
         fresh.main().play_navigation("https://www.tandor.com/", FakeWindow::Frame::main);
       }},
      {"new window", [](CaseApp& fresh) { fresh.host->on_new_window("https://signin.tandorid.com/"); }},
      {"page load",
       [](CaseApp& fresh) {
         fresh.host->on_page_load(fresh.main(), shell::PageLoadEvent::finished,
                                  "https://www.tandor.com/calendar");
       }},
      {"sign-out", [](CaseApp& fresh) { fresh.app.tray->on_menu("extra:sign-out"); }},
  };
  for (const auto& c : cases) {
    // The set-up row calls create itself, with starting threads already failing. The others need a
    // host that started normally first.
    CaseApp fresh(std::string_view(c.what) == "setup" ? CaseApp::Setup::skip : CaseApp::Setup::run);
    // Set after the CaseApp is built, because its own set-up starts threads and would end the test
    // program here.
    fresh.app.spawn_fails = true;
    // The statement runs in a child process, so the exit does not end the test program and what it
    // changes is not seen here.
    EXPECT_EXIT(c.act(fresh), ::testing::ExitedWithCode(101), "failed to spawn thread") << c.what;
  }
}

TEST_F(AppHostTest, TheWindowHoldsTheHostOnlyWeakly) {
  FakeWindow& main = started();
  const std::string chrome_path = "https://www.tandor.com/__lumaro_win_chrome__/refresh";
  // The refusal shows that the window reaches the host. The same navigation at the end is allowed,
  // which shows that it no longer does.
  EXPECT_FALSE(main.play_navigation(chrome_path, FakeWindow::Frame::main));
  // Once the host is gone, the window neither keeps it alive nor reaches it: it answers as a window
  // without a client does.
  std::weak_ptr<WebAppHost> gone = host_;
  // Drops the one reference the test holds; if the window or a queued worker held another, the
  // host would not expire.
  host_.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(main.play_navigation(chrome_path, FakeWindow::Frame::main));
}

// The provider's own address stands in for a start URL that does not parse; with neither usable
// there is nothing to open, and the program says so.
TEST(AppHostStartTest, AStartWithNoUsableAddressEndsTheProgram) {
  AppDescriptor unusable = descriptor();
  unusable.start_url = "not an address";
  unusable.provider.global_web_host = "no host here";
  // Skipped, because its normal set-up would use the descriptor that works.
  CaseApp fresh(CaseApp::Setup::skip);
  EXPECT_EXIT((void)WebAppHost::create(fresh.app, unusable), ::testing::ExitedWithCode(101),
              "fallback: neither the start URL nor the provider's web host is an address");
}

TEST_F(AppHostTest, APopUpToTheChromePathDoesNothing) {
  FakeWindow& main = started();
  app_.drain_ui();
  // Shown beforehand, so that a close carried out by mistake would change something.
  ASSERT_TRUE(main.visible);
  host_->on_new_window("https://www.tandor.com/__lumaro_win_chrome__/close");
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(app_.opened.empty());
}

TEST_F(AppHostTest, EveryPageLoadEvaluatesTheThreeScriptsInOrder) {
  FakeWindow& main = started();
  // Set-up has already evaluated a script, the one that sets the opacity.
  main.scripts.clear();
  main.script_worlds.clear();
  host_->on_page_load(main, shell::PageLoadEvent::started, "https://www.tandor.com/calendar");
  host_->on_page_load(main, shell::PageLoadEvent::finished, "https://www.tandor.com/calendar");
  // Both the start and the finish evaluate the three, which makes six. A script must therefore
  // bear being run more than once on the same page.
  EXPECT_THAT(main.scripts, ElementsAre(FONT_FIX_SCRIPT, TOOLBAR_HIDE_SCRIPT, WINDOW_CHROME_SCRIPT,
                                        FONT_FIX_SCRIPT, TOOLBAR_HIDE_SCRIPT, WINDOW_CHROME_SCRIPT));
  // The bar lives in the application's own world, out of the page's reach.
  using enum shell::ScriptWorld;
  EXPECT_THAT(main.script_worlds, ElementsAre(page, page, app, page, page, app));
}

TEST_F(AppHostTest, FinishedProviderPageMovesTheBaseUrlToItsRegion) {
  FakeWindow& main = started();
  host_->on_page_load(main, shell::PageLoadEvent::started, "https://www.tandor.com.cn/calendar");
  // The start does not move the base URL, since it may still name the page being left. Only the
  // finish does.
  EXPECT_EQ(base_url(), kBase);
  host_->on_page_load(main, shell::PageLoadEvent::finished, "https://www.tandor.com.cn/calendar");
  EXPECT_EQ(base_url(), "https://www.tandor.com.cn/calendar");
}

TEST_F(AppHostTest, TrayRefreshLoadsTheBaseUrl) {
  FakeWindow& main = started();
  // As the action on the session bus calls it, which may name an item the menu does not have.
  host_->handle_extra_item("refresh");
  host_->handle_extra_item("something-else");
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
}

TEST_F(AppHostTest, DownloadsGoToTheDownloadsFolderWithANotification) {
  started();
  ASSERT_TRUE(make_directories(dir_ / "Downloads"));
  // The name is already taken, so the download has to get the next free one, "report (1).pdf", and
  // leave this file as it is.
  ASSERT_TRUE(write_file(dir_ / "Downloads" / "report.pdf", "x", kPrivateFileMode, Flush::no));
  std::string path = host_->on_download_requested({"https://www.tandor.com/files/report.pdf", "report.pdf"});
  EXPECT_EQ(path, (dir_ / "Downloads" / "report (1).pdf").string());

  host_->on_download_finished({"https://www.tandor.com/files/report.pdf", path, true});
  // A failed download may have no path, so its notification names no file.
  host_->on_download_finished({"https://www.tandor.com/files/x", std::nullopt, false});
  EXPECT_THAT(app_.notifications,
              ElementsAre(std::pair<std::string, std::string>{"Lumaro Calendar download complete",
                                                              "report (1).pdf saved to Downloads"},
                          std::pair<std::string, std::string>{"Lumaro Calendar download failed",
                                                              "Could not download file"}));
}

// A provider page counts only over https and with its exact host: "tandor.com.example.org" merely
// begins like one. Media is the one permission here that is put to the user; the list of devices
// is refused as long as no answer is remembered for the host.
TEST_F(AppHostTest, OnlyProviderPagesGetPermissionsAndNeverUnasked) {
  started();
  using shell::Permission;
  struct Case {
    Permission permission;
    const char* origin;
    std::optional<bool> answer;  // nothing: the user is asked
  } cases[] = {
      {Permission::notifications, "https://www.tandor.com/calendar", true},
      {Permission::notifications, "https://www.tandor.com.cn/calendar", true},
      {Permission::notifications, "https://signin.tandorid.com/", true},
      {Permission::notifications, "http://www.tandor.com/calendar", false},
      {Permission::notifications, "https://tandor.com.example.org/", false},
      {Permission::notifications, "lumaro://localhost/index.html", false},
      {Permission::screen, "https://www.tandor.com/calendar", true},
      {Permission::screen, "https://meet.example.org/", false},
      {Permission::media, "https://www.tandor.com/calendar", std::nullopt},
      {Permission::media, "http://www.tandor.com/calendar", false},
      {Permission::media, "https://meet.example.org/", false},
      {Permission::media_devices, "https://www.tandor.com/calendar", false},
      {Permission::other, "https://www.tandor.com/calendar", false},
  };
  for (const auto& c : cases) {
    // Empty until the host answers, which tells a request that waits for the user from one that
    // was denied.
    std::optional<bool> answer;
    app_.questions.clear();
    host_->on_permission({c.permission, c.origin, [&](bool allow) { answer = allow; }});
    EXPECT_EQ(answer, c.answer) << c.origin;
    EXPECT_EQ(app_.questions.size(), c.answer ? 0u : 1u) << c.origin;
    // Closes the question within this turn of the loop, because the request's callback writes into
    // answer, which does not live on into the next one.
    if (!app_.questions.empty()) app_.questions[0].answer(std::nullopt);
  }
}

TEST_F(AppHostTest, CameraAndMicrophoneAreAskedForOncePerHostAndRemembered) {
  started();
  std::vector<std::pair<std::string, bool>> answers;
  // Records each answer with the address that asked, so that the lists below show the order as
  // well as the result.
  auto request = [&](const char* url, shell::Permission permission = shell::Permission::media) {
    host_->on_permission(
        {permission, url, [&answers, url](bool allow) { answers.emplace_back(url, allow); }});
  };
  const char* global = "https://www.tandor.com/calendar";
  const char* china = "https://www.tandor.com.cn/calendar";

  // Two requests while the question is open share its answer.
  request(global);
  request(global);
  ASSERT_EQ(app_.questions.size(), 1u);
  EXPECT_EQ(app_.questions[0].question.text, "www.tandor.com wants to use your camera and microphone.");
  EXPECT_EQ(app_.questions[0].question.accept, "_Allow");
  app_.questions[0].answer(true);
  EXPECT_THAT(answers, ElementsAre(std::pair<std::string, bool>{global, true},
                                   std::pair<std::string, bool>{global, true}));

  // Each host is asked for itself; a box closed without a choice denies once and asks again.
  answers.clear();
  request(china);
  ASSERT_EQ(app_.questions.size(), 2u);
  app_.questions[1].answer(std::nullopt);
  request(china);
  // Three questions by now: one for the first host, shared by two requests, and two for the
  // second, whose first box was closed without a choice. Only a real choice is remembered.
  ASSERT_EQ(app_.questions.size(), 3u);
  app_.questions[2].answer(false);
  EXPECT_THAT(answers, ElementsAre(std::pair<std::string, bool>{china, false},
                                   std::pair<std::string, bool>{china, false}));

  // Remembered in the settings file, beside the window settings, and answered from there.
  auto text = read_file(host_->tray_state().settings_path);
  ASSERT_TRUE(text);
  auto stored = parse_json_strict(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["mediaPermissions"],
            Json({{"www.tandor.com", "allow"}, {"www.tandor.com.cn", "deny"}}));
  EXPECT_EQ((*stored)["opacity"], 1.0);
  answers.clear();
  request(global);
  request(china);
  // The list of devices follows the answer given for the camera and microphone: it was refused to
  // a host never asked about, and is allowed here because the user allowed that host.
  request(global, shell::Permission::media_devices);
  // Still the three from before, so the last requests were answered from what is stored.
  EXPECT_EQ(app_.questions.size(), 3u);
  EXPECT_THAT(answers, ElementsAre(std::pair<std::string, bool>{global, true},
                                   std::pair<std::string, bool>{china, false},
                                   std::pair<std::string, bool>{global, true}));
}

TEST(MediaPermissions, StrangeStoredValuesAreNeverAnswers) {
  PersistedSettings settings;
  EXPECT_EQ(remembered_media_answer(settings, "www.tandor.com"), std::nullopt);
  // In turn: no object, an array, a value that is not text, a word that is neither answer, and a
  // host in other letter case. None may count as allowed or denied, so the user would be asked
  // again.
  for (const Json& stored : {Json("allow"), Json::array({"www.tandor.com"}), Json({{"www.tandor.com", true}}),
                             Json({{"www.tandor.com", "yes"}}), Json({{"WWW.tandor.com", "allow"}})}) {
    settings.extra["mediaPermissions"] = stored;
    EXPECT_EQ(remembered_media_answer(settings, "www.tandor.com"), std::nullopt) << stored.dump();
  }
  // Remembering keeps the other hosts' answers, and replaces a value that is not an object.
  remember_media_answer(settings, "www.tandor.com", true);
  EXPECT_EQ(settings.extra["mediaPermissions"],
            Json({{"WWW.tandor.com", "allow"}, {"www.tandor.com", "allow"}}));
  settings.extra["mediaPermissions"] = "allow";
  remember_media_answer(settings, "www.tandor.com", true);
  remember_media_answer(settings, "www.tandor.com.cn", false);
  EXPECT_EQ(settings.extra["mediaPermissions"],
            Json({{"www.tandor.com", "allow"}, {"www.tandor.com.cn", "deny"}}));
}

TEST_F(AppHostTest, PageNotificationsActOnTheDesktop) {
  FakeWindow& main = started();
  app_.drain_ui();
  // Returns a copy of the newest notification. It needs at least one to have been shown.
  auto shown = [&] { return app_.actionable_notifications.back(); };
  host_->on_notification({7, "Standup", "In 5 minutes", "event-42"});
  EXPECT_EQ(shown().title, "Standup");
  // The key comes from the page's tag, so a later notification with the same tag takes this one's
  // place. Without a tag it is made from the number, as with "web-id:9" below.
  EXPECT_EQ(shown().key, "web-tag:event-42");
  EXPECT_TRUE(shown().clickable);

  // The engine closes the older notification of a tag just before it shows the newer one, which
  // takes the older's key: nothing leaves the desktop.
  host_->on_notification_closed(7);
  host_->on_notification({8, "Standup moved", "Now at 10:30", "event-42"});
  // Taking a notification off waits for the loop. By this turn number 8 holds the key, so the
  // close of number 7 must leave it alone.
  app_.drain_ui();
  EXPECT_EQ(shown().key, "web-tag:event-42");
  EXPECT_THAT(app_.withdrawn_notifications, IsEmpty());

  // A click brings the hidden window forward and reaches the page's newer notification.
  main.visible = false;
  // Only the default action counts as a click on the notification.
  shown().on_action("other");
  EXPECT_THAT(main.clicked_notifications, IsEmpty());
  shown().on_action(std::string(shell::Notification::kDefaultAction));
  EXPECT_TRUE(main.visible);
  // The click goes to number 8, the latest holder of the key, and not to number 7, which the page
  // has already closed.
  EXPECT_THAT(main.clicked_notifications, ElementsAre(8));

  // Untagged notifications are each their own; the page's close takes one off the desktop.
  host_->on_notification({9, "Lunch", "", ""});
  EXPECT_EQ(shown().key, "web-id:9");
  host_->on_notification_closed(9);
  host_->on_notification_closed(8);
  host_->on_notification_closed(8);  // once only
  app_.drain_ui();
  // Number 8 was closed twice and is taken off once. The order of the two keys is not part of the
  // rule.
  EXPECT_THAT(app_.withdrawn_notifications, UnorderedElementsAre("web-id:9", "web-tag:event-42"));

  // An engine that shows the newer one of a tag without closing the older: the page's close of the
  // newer takes the tag's notification off the desktop, and a late close of the older takes off no
  // newer one of its tag.
  app_.withdrawn_notifications.clear();
  host_->on_notification({10, "Retro", "At 15:00", "event-43"});
  host_->on_notification({11, "Retro moved", "At 16:00", "event-43"});
  host_->on_notification_closed(11);
  app_.drain_ui();
  EXPECT_THAT(app_.withdrawn_notifications, ElementsAre("web-tag:event-43"));
  host_->on_notification({12, "Retro again", "At 17:00", "event-43"});
  host_->on_notification_closed(10);
  app_.drain_ui();
  // Number 12 holds the key now, so the late close of number 10 adds nothing and the one entry is
  // that of number 11.
  EXPECT_THAT(app_.withdrawn_notifications, ElementsAre("web-tag:event-43"));
}

TEST_F(AppHostTest, ShortcutsActOnTheMainWindow) {
  FakeWindow& main = started();
  app_.drain_ui();
  app_.workers.clear();
  host_->on_shortcut(shell::Shortcut::refresh);
  app_.run_workers();
  app_.drain_ui();
  EXPECT_THAT(main.navigations, ElementsAre(kBase));
  host_->on_shortcut(shell::Shortcut::zoom_in);
  host_->on_shortcut(shell::Shortcut::zoom_reset);
  // Zooming acts on the window directly, so there is nothing to drain.
  EXPECT_THAT(main.zooms, ElementsAre(shell::Zoom::in, shell::Zoom::reset));
  main.scripts.clear();
  main.script_worlds.clear();
  host_->on_shortcut(shell::Shortcut::print);
  EXPECT_THAT(main.scripts, ElementsAre("window.print()"));
  // Run in the application's own world, where a page that has replaced window.print does not
  // change what is called.
  EXPECT_THAT(main.script_worlds, ElementsAre(shell::ScriptWorld::app));
  host_->on_shortcut(shell::Shortcut::hide);
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
  host_->on_shortcut(shell::Shortcut::quit);
  // The exit is asked for at once, with no worker to run first, unlike the tray's Quit.
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
}

TEST_F(AppHostTest, FirstExitRequestIsReplacedByTheExitPersistSequence) {
  started();
  // Drops the start-up workers, so that the list shows what the exit requests start.
  app_.workers.clear();
  shell::ExitRequest first{0};
  host_->handle_exit_request(first);
  // Holding the exit back gives the worker time to save. When it is done it asks for the exit
  // again, with the same code.
  EXPECT_TRUE(first.prevent_exit);
  EXPECT_THAT(app_.worker_names(), ElementsAre("exit-persist"));

  // A second request passes at once, even while the save is still running.
  shell::ExitRequest second{0};
  host_->handle_exit_request(second);
  EXPECT_FALSE(second.prevent_exit);
  // The second request starts no other save, so two cannot write the file at the same time.
  EXPECT_THAT(app_.worker_names(), ElementsAre("exit-persist"));

  run_worker(app_, "exit-persist");
  // With the flag set by the worker, the exit it asks for is not held back in its turn.
  EXPECT_TRUE(host_->quit_flag().is_set());
  EXPECT_THAT(app_.exit_requests, ElementsAre(0));
  // The session was read from the web view to be saved.
  EXPECT_EQ(app_.fake_window("main")->cookie_source.list_calls, 1);
}

TEST_F(AppHostTest, ExitAfterTheApplicationsOwnQuitIsNotHeldBack) {
  started();
  // Stands in for a quit that has already saved the session.
  host_->quit_flag().exchange(true);
  shell::ExitRequest request{0};
  host_->handle_exit_request(request);
  EXPECT_FALSE(request.prevent_exit);
  // Just the two start-up workers, so no further save was started.
  EXPECT_THAT(app_.worker_names(), ElementsAre("show-watchdog", "cookie-restore"));
}

TEST_F(AppHostTest, ExitStaysCancelledWhenTheThreadCannotStartAndTheNextPasses) {
  started();
  app_.spawn_fails = true;
  shell::ExitRequest first{0};
  host_->handle_exit_request(first);
  // Here a thread that cannot start does not end the program, unlike in the other callbacks. The
  // first request stays refused, and the next one passes so that the user can still leave.
  EXPECT_TRUE(first.prevent_exit);
  shell::ExitRequest second{0};
  host_->handle_exit_request(second);
  EXPECT_FALSE(second.prevent_exit);
}

// The loop ends while the restore waits for the loading page and the poll waits for the UI
// thread; then the host and the application go. Both workers end promptly, touch nothing that is
// gone (the sanitizer build checks that), and the restore makes no navigation.
TEST_F(AppHostTest, ShutdownWithWorkersInFlightEndsThemCleanly) {
  // Held by pointers instead of the fixture's members, so that the test can destroy both while the
  // threads are still running.
  auto app = std::make_unique<FakeApp>();
  app->data_dir = dir_ / "data";
  auto host = *WebAppHost::create(*app, descriptor());
  quiet_session(*host, &logs_, &logs_mutex_);
  std::function<void()> restore, poll;
  {
    // Takes the restore's work out of the list under its lock, to be run below on a real thread
    // instead of by the helper.
    std::lock_guard lock(app->workers_mutex);
    for (auto& [name, work] : app->workers) {
      if (name == "cookie-restore") restore = work;
    }
    app->workers.clear();
  }
  // Calling an empty std::function would throw, and on the new thread that would end the whole
  // test program.
  ASSERT_TRUE(restore);
  // The proxy, a copy of the session and a view made from the proxy are what the poll thread uses,
  // so it holds neither the host nor the application.
  std::shared_ptr<shell::AppProxy> proxy = app->proxy();
  SessionContext session = host->session();
  auto view = std::make_shared<ShellSessionWebView>(proxy, "main");

  std::atomic<int> finished{0};
  std::thread restore_thread([&] {
    restore();
    ++finished;
  });
  std::thread poll_thread([&] {
    cookie_poll(session, view);
    ++finished;
  });
  // Let both reach their waits: the poll's listing is queued for a UI thread that never runs it.
  while (true) {
    std::lock_guard lock(app->queue_mutex);
    if (!app->ui_queue.empty()) break;
  }

  // The loop ends first, then the host shuts down and both objects are destroyed. The threads are
  // joined only after that, because joining earlier would let them finish while everything still
  // existed.
  app->end_loop();
  host->shutdown();
  host.reset();
  app.reset();
  restore_thread.join();
  poll_thread.join();

  // Each thread counts itself after its work has returned, so 2 means that both routines came to
  // their own end.
  EXPECT_EQ(finished, 2);
  for (const std::string& line : logs()) {
    EXPECT_THAT(line, Not(HasSubstr("navigate after restore"))) << "the restore navigated after the end";
  }
  // The proxy outlives the application and stays usable: it refuses both work for the loop and new
  // threads by returning false.
  EXPECT_FALSE(proxy->post([](shell::App&) {}));
  EXPECT_FALSE(proxy->spawn("late", [] {}));
}

}  // namespace
}  // namespace lumaro
