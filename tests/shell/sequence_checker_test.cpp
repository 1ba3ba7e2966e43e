#include "shell/sequence_checker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <thread>

#include "shell/loop_proxy.h"
#include "tests/support/fake_shell.h"

namespace lumaro::shell {
namespace {

// A death test re-runs the program from the start in a child that runs only the dying statement:
// the statements below start threads, which a forked child would not inherit.
class SequenceCheckerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Calls `call` on a thread of its own and waits for it.
template <class Fn>
void on_other_thread(Fn&& call) {
  std::thread(std::forward<Fn>(call)).join();
}

TEST(SequenceCheckerTest, PassesOnTheThreadThatMadeItOnlyThere) {
  SequenceChecker checker;
  EXPECT_TRUE(checker.called_on_valid_sequence());
  checker.check();
  bool elsewhere = true;
  on_other_thread([&] { elsewhere = checker.called_on_valid_sequence(); });
  EXPECT_FALSE(elsewhere);

  // A checker made on a worker belongs to that worker, not to the first thread.
  bool worker_own = false;
  std::optional<SequenceChecker> made_elsewhere;
  on_other_thread([&] {
    made_elsewhere.emplace();
    worker_own = made_elsewhere->called_on_valid_sequence();
  });
  EXPECT_TRUE(worker_own);
  EXPECT_FALSE(made_elsewhere->called_on_valid_sequence());

  // Bound again on a worker, it accepts that worker and no longer the thread that made it.
  SequenceChecker rebound;
  bool worker_accepted = false;
  on_other_thread([&] {
    rebound.bind_to_current_thread();
    worker_accepted = rebound.called_on_valid_sequence();
  });
  EXPECT_TRUE(worker_accepted);
  EXPECT_FALSE(rebound.called_on_valid_sequence());
}

TEST_F(SequenceCheckerDeathTest, ACallFromAnotherThreadEndsTheProgramNamingTheFunction) {
  EXPECT_DEATH(
      {
        SequenceChecker checker;
        on_other_thread([&] { checker.check(); });
      },
      // The check runs in a lambda of the test's body: the message names the function around it.
      "ACallFromAnotherThreadEndsTheProgramNamingTheFunction_Test::TestBody: called off the UI thread");
}

TEST(SequenceCheckerTest, TheMessageNamesTheFunctionWithoutItsSignature) {
  struct Case {
    std::string_view signature;
    std::string_view name;
  };
  const Case cases[] = {
      {"lumaro::Status lumaro::shell::gtk::GtkTray::set_menu(lumaro::shell::TrayMenu)",
       "lumaro::shell::gtk::GtkTray::set_menu"},
      // Spaces inside the return type's template arguments.
      {"lumaro::Result<std::vector<lumaro::shell::Monitor, std::allocator<lumaro::shell::Monitor> > > "
       "lumaro::shell::win::WinShellApp::monitors()",
       "lumaro::shell::win::WinShellApp::monitors"},
      {"lumaro::shell::win::WinWindow::~WinWindow()", "lumaro::shell::win::WinWindow::~WinWindow"},
      {"void lumaro::shell::win::WebView::start()", "lumaro::shell::win::WebView::start"},
      {"show", "show"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SequenceChecker::function_name(c.signature), c.name) << c.signature;
  }
}

// An object with a UI-only method, checked the way the shells check theirs.
class UiObject {
 public:
  int poke() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return ++pokes_;
  }

 private:
  int pokes_ = 0;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

TEST_F(SequenceCheckerDeathTest, TheMacrosCheckInCheckedBuildsAndVanishOtherwise) {
  UiObject object;
  EXPECT_EQ(object.poke(), 1);
#if LUMARO_SEQUENCE_CHECKS
  EXPECT_DEATH(
      {
        UiObject made_here;
        on_other_thread([&] { made_here.poke(); });
      },
      "UiObject::poke: called off the UI thread");
#else
  // Off, the checker takes no room and a call from anywhere goes through.
  static_assert(sizeof(UiObject) == sizeof(int));
  int from_worker = 0;
  on_other_thread([&] { from_worker = object.poke(); });
  EXPECT_EQ(from_worker, 2);
#endif
}

// The in-memory shell holds the same contract as the real ones, so that the logic's tests, run in
// a checked build, prove that the logic keeps it.
TEST_F(SequenceCheckerDeathTest, TheFakeShellRefusesCallsOffItsUiThread) {
#if LUMARO_SEQUENCE_CHECKS
  EXPECT_DEATH(
      {
        testing::FakeApp app;
        on_other_thread([&] { app.window("main"); });
      },
      "FakeApp::window: called off the UI thread");
  EXPECT_DEATH(
      {
        testing::FakeApp app;
        Result<Window*> window = app.create_window(WindowOptions{.label = "main"});
        on_other_thread([&] { (void)(*window)->show(); });
      },
      "FakeWindow::show: called off the UI thread");
  // What a worker may do: post to the UI thread through the proxy, and read the arguments.
  testing::FakeApp app;
  on_other_thread([&] {
    EXPECT_TRUE(app.proxy()->post([](App&) {}));
    EXPECT_FALSE(app.arguments().empty());
  });
  app.drain_ui();
#else
  GTEST_SKIP() << "this build does not check the UI thread (LUMARO_SEQUENCE_CHECKS=0)";
#endif
}

// The loop's proxy is made with the application but belongs to the thread that attaches it, the one
// that runs the loop: draining or closing it from anywhere else is a breach.
TEST_F(SequenceCheckerDeathTest, TheLoopProxyBelongsToTheThreadThatAttachedIt) {
#if LUMARO_SEQUENCE_CHECKS
  EXPECT_DEATH(
      {
        testing::FakeApp app;
        LoopProxy proxy;
        proxy.attach(app, [] {});
        on_other_thread([&] { proxy.run_pending(); });
      },
      "LoopProxy::run_pending: called off the UI thread");
  EXPECT_DEATH(
      {
        testing::FakeApp app;
        LoopProxy proxy;
        proxy.attach(app, [] {});
        on_other_thread([&] { proxy.close(); });
      },
      "LoopProxy::close: called off the UI thread");
  // Made here, attached on a worker: the worker is its UI thread, and this one is not.
  testing::FakeApp app;
  LoopProxy proxy;
  bool ran = false;
  on_other_thread([&] {
    proxy.attach(app, [] {});
    EXPECT_TRUE(proxy.post([&](App&) { ran = true; }));
    proxy.run_pending();
    proxy.close();
  });
  EXPECT_TRUE(ran);
  EXPECT_DEATH(proxy.run_pending(), "LoopProxy::run_pending: called off the UI thread");
#else
  GTEST_SKIP() << "this build does not check the UI thread (LUMARO_SEQUENCE_CHECKS=0)";
#endif
}

}  // namespace
}  // namespace lumaro::shell
