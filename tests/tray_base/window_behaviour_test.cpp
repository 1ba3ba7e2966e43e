#include "tray_base/window_behaviour.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_shell.h"
#include "tray_base/tray_state.h"

namespace lumaro {
namespace {

using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeWindow;
using namespace std::chrono_literals;

// The behaviour of `app` with tray state holding `settings` (no file is read or written), or with
// no tray state at all.
std::shared_ptr<WindowBehaviour> behaviour_for(
    FakeApp& app, std::optional<PersistedSettings> settings, bool show_on_start = true,
    std::shared_ptr<QuitFlag> quit = std::make_shared<QuitFlag>()) {
  std::shared_ptr<TrayBaseState> state;
  if (settings) {
    TrayBaseConfig config;
    config.show_on_start = show_on_start;
    state = std::make_shared<TrayBaseState>(config, "/nonexistent/settings.json", std::move(*settings));
  }
  // The arguments are handed over here, so a test that needs `--start-minimised` adds it to
  // app.args before calling this function.
  return std::make_shared<WindowBehaviour>(state, std::move(quit), app.proxy(), app.args);
}

// Each test starts with its own application, quit flag and behaviour, the last without tray state
// until set_settings is called.
class WindowBehaviourTest : public ::testing::Test {
 protected:
  FakeWindow& add_window(const std::string& label = "main") {
    shell::WindowOptions options;
    options.label = label;
    // The result of create_window is dereferenced without a check, so creation must succeed here.
    // The caller gets a plain reference and owns nothing.
    return *static_cast<FakeWindow*>(*app_.create_window(options));
  }

  // Gives the behaviour tray state with these settings.
  void set_settings(PersistedSettings settings, bool show_on_start = true) {
    // This builds a new behaviour instead of altering the old one, so call it before the steps
    // under test. The same quit flag is passed on, so quit_ still steers the new object.
    behaviour_ = behaviour_for(app_, std::move(settings), show_on_start, quit_);
  }

  // The order of these members matters: behaviour_ is initialised from app_ and quit_, which must
  // therefore be declared first.
  FakeApp app_;
  std::shared_ptr<QuitFlag> quit_ = std::make_shared<QuitFlag>();
  std::shared_ptr<WindowBehaviour> behaviour_ = behaviour_for(app_, std::nullopt, true, quit_);
};

TEST_F(WindowBehaviourTest, CloseHidesTheMainWindowUntilQuitFlagIsSet) {
  FakeWindow& main = add_window();
  main.visible = true;
  shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
  behaviour_->handle_window_event(main, close);
  EXPECT_TRUE(close.prevent_close);
  // prevent_close has to be set by the time the handler returns, but the hiding may still sit in
  // the UI queue, so the queue is run before visibility is checked.
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(behaviour_->flags().main_window_active);

  // With the flag set, the same event must pass through, or the application could not close its
  // window while quitting.
  quit_->exchange(true);
  shell::WindowEvent second{shell::WindowEvent::Kind::close_requested};
  behaviour_->handle_window_event(main, second);
  EXPECT_FALSE(second.prevent_close);
}

// An update install that may still fail does not close the window for good.
TEST_F(WindowBehaviourTest, CloseDuringAnUpdateInstallStillHides) {
  FakeWindow& main = add_window();
  main.visible = true;
  // begin_install alone must not count as quitting, unlike the exchange(true) used in the test
  // above.
  quit_->begin_install();
  shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
  behaviour_->handle_window_event(main, close);
  EXPECT_TRUE(close.prevent_close);
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
}

// Where no tray host shows the icon, a hidden window could not be found again: it is minimised.
TEST_F(WindowBehaviourTest, WithoutATrayHostHidingMinimises) {
  FakeWindow& main = add_window();
  main.visible = true;
  app_.tray_host = false;
  shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
  behaviour_->handle_window_event(main, close);
  EXPECT_TRUE(close.prevent_close);
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.minimized);
  behaviour_->show_main_window(app_);
  EXPECT_FALSE(main.minimized);
}

// The toggle of a second start (--toggle) hides a shown window and shows any other, also where the
// desktop never reports a minimised window (Wayland) and no tray host shows the icon.
TEST_F(WindowBehaviourTest, ToggleHidesTheShownWindowAndBringsItBack) {
  struct Case {
    const char* name;
    bool tray_host;
    bool minimize_reported;
  } cases[] = {
      {"tray", true, true},
      {"no tray", false, true},
      {"no tray, minimising not reported", false, false},
  };
  FakeWindow& main = add_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.tray_host = c.tray_host;
    main.minimize_reported = c.minimize_reported;
    behaviour_->show_main_window(app_);
    main.calls.clear();

    behaviour_->toggle_main_window(app_);
    EXPECT_THAT(main.calls, ElementsAre(c.tray_host ? "hide" : "minimize"));
    // A minimised window loses the focus.
    shell::WindowEvent lost{shell::WindowEvent::Kind::focus_changed, false};
    behaviour_->handle_window_event(main, lost);
    main.calls.clear();

    behaviour_->toggle_main_window(app_);
    EXPECT_THAT(main.calls, ::testing::IsSupersetOf({"unminimize", "show", "focus"}));
    EXPECT_THAT(main.calls, ::testing::Not(::testing::Contains("minimize")));
    EXPECT_TRUE(main.visible);
    EXPECT_FALSE(main.minimized);
  }
}

TEST_F(WindowBehaviourTest, EventsOfOtherWindowsAreIgnored) {
  // The main window is created as well because find_main_window falls back to another window when
  // none is labelled `main`.
  add_window();
  FakeWindow& other = add_window("other");
  shell::WindowEvent close{shell::WindowEvent::Kind::close_requested};
  behaviour_->handle_window_event(other, close);
  EXPECT_FALSE(close.prevent_close);
  shell::WindowEvent focus{shell::WindowEvent::Kind::focus_changed, true};
  behaviour_->handle_window_event(other, focus);
  EXPECT_FALSE(behaviour_->flags().main_window_active);
}

TEST_F(WindowBehaviourTest, FocusChangesOfTheMainWindowSetTheActiveFlag) {
  FakeWindow& main = add_window();
  shell::WindowEvent gained{shell::WindowEvent::Kind::focus_changed, true};
  behaviour_->handle_window_event(main, gained);
  EXPECT_TRUE(behaviour_->flags().main_window_active);
  shell::WindowEvent lost{shell::WindowEvent::Kind::focus_changed, false};
  behaviour_->handle_window_event(main, lost);
  EXPECT_FALSE(behaviour_->flags().main_window_active);
}

TEST_F(WindowBehaviourTest, ShowBringsTheWindowForwardWithoutKeepingItOnTop) {
  FakeWindow& main = add_window();
  main.minimized = true;
  set_settings({.opacity = 0.5});
  behaviour_->show_main_window(app_);
  // The order is part of the check. The window is put on top before it takes focus and released
  // afterwards, so it comes forward without staying above other windows. Opacity is applied last.
  EXPECT_THAT(main.calls,
              ElementsAre("unminimize", "show", "on-top:on", "focus", "on-top:off", "native-opacity"));
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_FALSE(main.on_top);
  EXPECT_TRUE(behaviour_->flags().shown_once);
  EXPECT_TRUE(behaviour_->flags().main_window_active);
}

// For an always-on-top window the on/off pair is left out, since its closing `on-top:off` would
// undo the setting.
TEST_F(WindowBehaviourTest, ShowKeepsAnAlwaysOnTopWindowOnTop) {
  FakeWindow& main = add_window();
  main.on_top = true;
  set_settings({.always_on_top = true});
  behaviour_->show_main_window(app_);
  EXPECT_THAT(main.calls, ElementsAre("unminimize", "show", "focus", "native-opacity"));
  EXPECT_TRUE(main.on_top);
}

// With no window at all the repeated attempts must come to an end, otherwise drain_ui would not
// return. The empty wait log shows that they do not block the UI thread between tries.
TEST_F(WindowBehaviourTest, ShowWithoutAWindowTriesOnLaterTurnsWithoutSleeping) {
  ASSERT_TRUE(behaviour_->request_show_main_window());
  app_.drain_ui();
  EXPECT_FALSE(behaviour_->flags().shown_once);
  EXPECT_TRUE(app_.wait_log().empty());

  // A window created by work queued after the request is found on one of the later turns.
  ASSERT_TRUE(behaviour_->request_show_main_window());
  // This is queued behind the show request, so the first attempt runs before the window exists and
  // only a repeat can succeed.
  ASSERT_TRUE(app_.proxy()->post([](shell::App& app) {
    shell::WindowOptions options;
    options.label = "main";
    (void)app.create_window(options);
  }));
  app_.drain_ui();
  EXPECT_TRUE(app_.fake_window("main")->visible);
  EXPECT_TRUE(behaviour_->flags().shown_once);
}

TEST_F(WindowBehaviourTest, FindMainWindowFallsBackToAnyWindow) {
  EXPECT_EQ(behaviour_->find_main_window(app_), nullptr);
  FakeWindow& other = add_window("other");
  EXPECT_EQ(behaviour_->find_main_window(app_), &other);
  // `other` was created first, yet the window with the label `main` must win as soon as there is
  // one.
  FakeWindow& main = add_window("main");
  EXPECT_EQ(behaviour_->find_main_window(app_), &main);
}

TEST_F(WindowBehaviourTest, RequestsThatCannotBePostedFailAndTouchNoWindow) {
  FakeWindow& main = add_window();
  app_.post_fails = true;
  auto shown = behaviour_->request_show_main_window();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "post: event loop has ended");
  EXPECT_FALSE(main.visible);
  main.visible = true;
  EXPECT_FALSE(behaviour_->request_hide_main_window());
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.calls.empty());
}

// The number must carry no trailing zeros: 0.5 becomes `0.5`, where std::to_string, used here just
// for the failure label, would give `0.500000`.
TEST_F(WindowBehaviourTest, OpacityScriptPrintsTheShortestForm) {
  struct Case {
    std::optional<double> opacity;
    const char* script;
  } cases[] = {
      {std::nullopt, "document.documentElement.style.opacity = '';"},
      {1.0, "document.documentElement.style.opacity = '1';"},
      {0.35, "document.documentElement.style.opacity = '0.35';"},
      {0.5, "document.documentElement.style.opacity = '0.5';"},
      {0.0, "document.documentElement.style.opacity = '0';"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opacity_script(c.opacity), c.script) << (c.opacity ? std::to_string(*c.opacity) : "none");
  }
}

TEST_F(WindowBehaviourTest, ApplyOpacityUsesTheScreenWhereItCanAndTheCssOtherwise) {
  FakeWindow& main = add_window();
  // A value above the range is limited to 1, so 1.7 reaches the page as `1`.
  behaviour_->apply_opacity(app_, 1.7);
  EXPECT_THAT(main.scripts, ElementsAre("document.documentElement.style.opacity = '1';"));

  main.scripts.clear();
  main.native_opacity_available = true;
  behaviour_->apply_opacity(app_, 0.5);
  EXPECT_EQ(main.native_opacity, 0.5);
  // Once the window itself carries the opacity, the page must not keep it too: 0.5 applied twice
  // would look like 0.5 × 0.5 = 0.25.
  EXPECT_THAT(main.scripts, ElementsAre("document.documentElement.style.opacity = '';"));
}

// Spelling, letter case and a trailing `=1` all matter. The first argument is searched like the
// rest, as the third case shows.
TEST_F(WindowBehaviourTest, StartMinimisedArgumentIsMatchedExactly) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  } cases[] = {
      {{"lumaro-calendar"}, false},
      {{"lumaro-calendar", "--start-minimised"}, true},
      {{"--start-minimised"}, true},
      {{"lumaro-calendar", "--start-minimized"}, false},
      {{"lumaro-calendar", "--start-minimised=1"}, false},
      {{"lumaro-calendar", "--START-MINIMISED"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_start_minimised_arg(c.args), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST_F(WindowBehaviourTest, SettingsAtStartDecideWhetherTheWindowShows) {
  struct Case {
    bool argument;
    bool stored_start_minimised;
    bool show_on_start;
    bool shown;
  } cases[] = {
      {false, false, true, true},
      {true, false, true, false},
      {false, true, true, false},
      {false, false, false, false},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh application and behaviour, because showing at start happens once per
    // behaviour.
    FakeApp app;
    shell::WindowOptions options;
    options.label = "main";
    auto* main = static_cast<FakeWindow*>(*app.create_window(options));
    if (c.argument) app.args.push_back("--start-minimised");
    auto behaviour = behaviour_for(
        app, PersistedSettings{.always_on_top = true, .start_minimised = c.stored_start_minimised},
        c.show_on_start);
    behaviour->apply_settings_at_start(app);
    app.drain_ui();
    std::string label = std::string("argument=") + (c.argument ? "1" : "0") +
                        " stored=" + (c.stored_start_minimised ? "1" : "0") +
                        " show_on_start=" + (c.show_on_start ? "1" : "0");
    EXPECT_EQ(main->visible, c.shown) << label;
    // Always-on-top is applied even in the cases where the window stays hidden.
    EXPECT_TRUE(main->on_top) << label;
    // The watchdog worker is started only when the window is meant to show; otherwise it could
    // bring up a window that should stay hidden.
    EXPECT_EQ(app.worker_names(),
              c.shown ? std::vector<std::string>{"show-watchdog"} : std::vector<std::string>{})
        << label;
    // A second call changes nothing about showing.
    main->visible = false;
    behaviour->apply_settings_at_start(app);
    app.drain_ui();
    EXPECT_FALSE(main->visible) << label;
  }
}

TEST_F(WindowBehaviourTest, WatchdogRetriesUntilTheWindowHasBeenShown) {
  add_window();
  set_settings({});
  // The posted shows never run: the UI queue is not drained.
  behaviour_->startup_show_watchdog();
  // Each wait is followed by one posted show. As the queue is not run, shown_once stays false and
  // all three tries are used, after 150, 550 and 1750 ms in total.
  EXPECT_EQ(app_.wait_log(), (std::vector<std::chrono::milliseconds>{150ms, 400ms, 1200ms}));
  EXPECT_EQ(app_.ui_queue.size(), 3u);
}

TEST_F(WindowBehaviourTest, WatchdogEndsAtOnceWhenTheApplicationShutsDown) {
  add_window();
  set_settings({});
  // The fake now reports shutdown from the wait, so the watchdog must leave after the first one
  // without posting a show.
  app_.keep_running = false;
  behaviour_->startup_show_watchdog();
  EXPECT_EQ(app_.wait_log(), std::vector<std::chrono::milliseconds>{150ms});
  EXPECT_TRUE(app_.ui_queue.empty());
}

TEST_F(WindowBehaviourTest, WatchdogStopsOnceTheWindowIsShownOrToStayHidden) {
  add_window();
  set_settings({});
  behaviour_->flags().shown_once = true;
  behaviour_->startup_show_watchdog();
  // The first wait comes before the check of shown_once, so 150 ms is logged even though there is
  // nothing left to do.
  EXPECT_EQ(app_.wait_log(), std::vector<std::chrono::milliseconds>{150ms});
  EXPECT_TRUE(app_.ui_queue.empty());

  FakeApp hidden;
  hidden.args.push_back("--start-minimised");
  // The argument alone keeps the watchdog from posting, with no tray state to consult.
  behaviour_for(hidden, std::nullopt)->startup_show_watchdog();
  EXPECT_TRUE(hidden.ui_queue.empty());
}

TEST_F(WindowBehaviourTest, FinishedPageLoadShowsTheWindowOnce) {
  FakeWindow& main = add_window();
  set_settings({});
  behaviour_->handle_page_load(main, shell::PageLoadEvent::started);
  EXPECT_TRUE(app_.ui_queue.empty());
  behaviour_->handle_page_load(main, shell::PageLoadEvent::finished);
  app_.drain_ui();
  EXPECT_TRUE(main.visible);
  // Hiding the window by hand stands for a user who closed it to the tray; a later page load must
  // not bring it back.
  main.visible = false;
  behaviour_->handle_page_load(main, shell::PageLoadEvent::finished);
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
}

// The stored setting alone holds back the show that a finished page load would otherwise request.
TEST_F(WindowBehaviourTest, PageLoadKeepsAMinimisedStartHidden) {
  FakeWindow& main = add_window();
  set_settings({.start_minimised = true});
  behaviour_->handle_page_load(main, shell::PageLoadEvent::finished);
  app_.drain_ui();
  EXPECT_FALSE(main.visible);
}

}  // namespace
}  // namespace lumaro
