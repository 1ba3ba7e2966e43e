#include "shell/shell.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/double_click.h"
#include "shell/loop_proxy.h"
#include "tests/support/fake_shell.h"

namespace lumaro::shell {
namespace {

using namespace std::chrono_literals;

TEST(ZoomTest, StepsOfTenPercentBetweenThirtyAndThreeHundred) {
  EXPECT_DOUBLE_EQ(zoom_after(1.0, Zoom::in), 1.1);
  EXPECT_DOUBLE_EQ(zoom_after(1.1, Zoom::out), 1.0);
  EXPECT_DOUBLE_EQ(zoom_after(2.9, Zoom::in), 3.0);
  EXPECT_DOUBLE_EQ(zoom_after(0.31, Zoom::out), 0.3);
  EXPECT_DOUBLE_EQ(zoom_after(2.5, Zoom::reset), 1.0);
}

TEST(DoubleClickTest, ASecondPressCloseInTimeAndPlaceCompletesADoubleClick) {
  struct Case {
    const char* what;
    ClickPress first, second;
    bool double_click;
  } cases[] = {
      {"at once, same place", {1000, 300, 14}, {1000, 300, 14}, true},
      {"just inside the time and the distance", {1000, 300, 14}, {1399, 305, 9}, true},
      {"at the interval", {1000, 300, 14}, {1400, 300, 14}, false},
      {"too far across", {1000, 300, 14}, {1100, 306, 14}, false},
      {"too far down", {1000, 300, 14}, {1100, 300, 20}, false},
      {"across the wrap of the time stamps", {0xFFFFFF00u, 300, 14}, {0x40, 300, 14}, true},
      {"a stamp before the first", {1000, 300, 14}, {900, 300, 14}, false},
  };
  for (const Case& c : cases) {
    DoubleClick clicks;
    EXPECT_FALSE(clicks.press(c.first, 400, 5)) << c.what;
    EXPECT_EQ(clicks.press(c.second, 400, 5), c.double_click) << c.what;
  }
}

TEST(DoubleClickTest, APressAfterADoubleClickStartsAfresh) {
  DoubleClick clicks;
  EXPECT_FALSE(clicks.press({1000, 0, 0}, 400, 5));
  EXPECT_TRUE(clicks.press({1100, 0, 0}, 400, 5));
  // A third press soon after is a single one, and a fourth with it a double click again.
  EXPECT_FALSE(clicks.press({1200, 0, 0}, 400, 5));
  EXPECT_TRUE(clicks.press({1300, 0, 0}, 400, 5));
  // A press that is no second one is the first of the next pair.
  EXPECT_FALSE(clicks.press({5000, 0, 0}, 400, 5));
  EXPECT_FALSE(clicks.press({5000, 50, 0}, 400, 5));
  EXPECT_TRUE(clicks.press({5100, 50, 0}, 400, 5));
}

TEST(OpenerTest, OnlyWebMailAndTelephoneAddressesAreOpened) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://example.org/page", true},
      {"HTTP://example.org/", true},
      {"mailto:someone@example.org", true},
      {"tel:+4912345", true},
      {"https:", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"smb://server/share", false},
      {"lumaro://localhost/index.html", false},
      {"x-scheme-handler:anything", false},
      {"", false},
      {":https://example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

TEST(AppPageTest, PagesResolveToTheAppOriginAndAbsoluteUrlsStayAsTheyAre) {
  const struct {
    const char* page;
    const char* address;
  } cases[] = {
      {"index.html", "lumaro://localhost/index.html"},
      {"//error.html?kind=offline", "lumaro://localhost/error.html?kind=offline"},
      {"https://www.tandor.com/app", "https://www.tandor.com/app"},
      {"about:blank", "about:blank"},
      {"lumaro://localhost/index.html", "lumaro://localhost/index.html"},
      {"view-source+x.1:a", "view-source+x.1:a"},
      // A page whose query holds a URL, and texts with a colon that is no scheme's.
      {"error.html?url=https://www.tandor.com/", "lumaro://localhost/error.html?url=https://www.tandor.com/"},
      {"1http://x", "lumaro://localhost/1http://x"},
      {":x", "lumaro://localhost/:x"},
      {"a_b:c", "lumaro://localhost/a_b:c"},
      {"\xc3\xa9:x", "lumaro://localhost/\xc3\xa9:x"},
      {"", "lumaro://localhost/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_app_page(c.page), c.address) << c.page;
}

TEST(CallOnUiTest, ReturnsWhatTheUiTaskHandsBack) {
  testing::FakeApp app;
  Result<int> value = fail("unset");
  std::thread caller([&] {
    value = call_on_ui<int>(
        *app.proxy(), [](App&, std::function<void(Result<int>)> done) { done(42); }, 10s, "answer");
  });
  // This thread plays the UI thread: it runs the posted task once it arrives.
  while (true) {
    {
      std::lock_guard lock(app.queue_mutex);
      if (!app.ui_queue.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  app.drain_ui();
  caller.join();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, 42);
}

TEST(CallOnUiTest, Errors) {
  auto answer = [](App&, std::function<void(Result<int>)> done) { done(1); };
  {
    testing::FakeApp app;
    std::thread([&] {
      auto value = call_on_ui<int>(*app.proxy(), answer, 20ms, "cookies()");
      EXPECT_EQ(value.error(), "cookies(): timed out");
    }).join();
    app.drain_ui();  // the late answer lands in the shared slot, not in freed memory
  }
  {
    testing::FakeApp app;
    app.post_fails = true;
    std::thread([&] {
      EXPECT_EQ(call_on_ui<int>(*app.proxy(), answer, 1s, "x").error(), "post: event loop has ended");
    }).join();
  }
  {
    testing::FakeApp app;  // the test's thread is the UI thread: waiting there would never end
    EXPECT_EQ(call_on_ui<int>(*app.proxy(), answer, 1s, "x").error(),
              "x: must not be called on the UI thread");
    EXPECT_TRUE(app.ui_queue.empty());
  }
  {
    testing::FakeApp app;  // the engine drops the callback without answering
    std::thread caller([&] {
      auto value = call_on_ui<int>(
          *app.proxy(), [](App&, std::function<void(Result<int>)>) {}, 10s, "x");
      EXPECT_EQ(value.error(), "x: the UI task ended without an answer");
    });
    while (true) {
      std::lock_guard lock(app.queue_mutex);
      if (!app.ui_queue.empty()) break;
    }
    app.drain_ui();
    caller.join();
  }
}

// A LoopProxy on a hand-driven loop: `wakes` counts the requests to drain the queue.
struct DrivenLoop {
  DrivenLoop() {
    proxy->attach(app, [this] { ++wakes; });
  }
  testing::FakeApp app;
  std::shared_ptr<LoopProxy> proxy = std::make_shared<LoopProxy>();
  std::atomic<int> wakes{0};
};

TEST(LoopProxyTest, RunsPostedTasksInOrderOnTheLoopWithTheApplication) {
  DrivenLoop loop;
  std::vector<std::string> ran;
  ASSERT_TRUE(loop.proxy->post([&](App& app) {
    ran.push_back("first");
    EXPECT_EQ(&app, &loop.app);
    // Queued while the loop drains: it runs on the next turn, after another wake-up.
    (void)loop.proxy->post([&](App&) { ran.push_back("third"); });
  }));
  ASSERT_TRUE(loop.proxy->post([&](App&) { ran.push_back("second"); }));
  EXPECT_EQ(loop.wakes, 1);  // one wake-up per batch
  EXPECT_TRUE(ran.empty());
  loop.proxy->run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(loop.wakes, 2);
  loop.proxy->run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(loop.proxy->on_ui_thread());
  std::thread([&] { EXPECT_FALSE(loop.proxy->on_ui_thread()); }).join();
}

// A task that turns a loop of its own (a modal box) answers the wake-ups there: the tasks queued
// behind it run from inside it, and it does not get to run twice.
TEST(LoopProxyTest, TasksBehindATaskThatTurnsANestedLoopRunFromThatLoop) {
  DrivenLoop loop;
  std::vector<std::string> ran;
  ASSERT_TRUE(loop.proxy->post([&](App&) {
    ran.push_back("modal opens");
    // The nested loop hears the wake-up asked for the tasks behind this one.
    EXPECT_EQ(loop.wakes, 2);
    loop.proxy->run_pending();
    ran.push_back("modal closes");
  }));
  ASSERT_TRUE(loop.proxy->post([&](App&) { ran.push_back("behind it"); }));
  ASSERT_TRUE(loop.proxy->post([&](App&) { ran.push_back("further behind"); }));
  loop.proxy->run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"modal opens", "behind it", "further behind", "modal closes"}));
  loop.proxy->run_pending();  // the wake-ups asked meanwhile find nothing left
  EXPECT_EQ(ran.size(), 4u);
}

// The end of the loop with workers in flight: one waits for a UI answer that will never come, one
// sleeps in a periodic wait, one is about to post. All of them end at once, the join returns, and
// the proxy they keep stays safe to use after the application is gone.
TEST(LoopProxyTest, ShutdownWithWorkersInFlightEndsThemAndJoins) {
  auto loop = std::make_unique<DrivenLoop>();
  std::shared_ptr<LoopProxy> proxy = loop->proxy;
  std::atomic<int> waiting{0};
  Result<int> answer = 0;
  Result<int> engine_answer = 0;
  std::vector<std::function<void(Result<int>)>> engine_keeps;  // an engine that never answers
  int ticks = 0;
  ASSERT_TRUE(proxy->spawn("periodic", [&, proxy] {
    ++waiting;
    while (proxy->wait_for(60s)) ++ticks;
  }));
  ASSERT_TRUE(proxy->spawn("engine-wait", [&, proxy] {
    ++waiting;
    engine_answer = call_on_ui<int>(
        *proxy, [&](App&, std::function<void(Result<int>)> done) { engine_keeps.push_back(std::move(done)); },
        60s, "cookies");
  }));
  // The loop runs the engine request: the engine now holds its callback. Its post's wake-up comes
  // after the task is queued, so the loop may run the task first: the count below must not take
  // that late wake-up for the next request's.
  while (engine_keeps.empty() || loop->wakes == 0) loop->proxy->run_pending();
  // A request the loop never gets to: it is still queued when the loop ends.
  const int wakes = loop->wakes;
  ASSERT_TRUE(proxy->spawn("answer-wait", [&, proxy] {
    ++waiting;
    answer = call_on_ui<int>(
        *proxy, [](App&, std::function<void(Result<int>)> done) { done(1); }, 60s, "answer");
  }));
  while (waiting < 3 || loop->wakes == wakes) std::this_thread::yield();

  const auto start = std::chrono::steady_clock::now();
  proxy->close();
  proxy->join_workers();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(answer.error(), "answer: the UI task ended without an answer");
  EXPECT_EQ(engine_answer.error(), "cookies: the UI task ended without an answer");
  EXPECT_EQ(ticks, 0);

  loop.reset();  // the application goes; the workers' handle remains
  EXPECT_EQ(proxy->post([](App&) { ADD_FAILURE() << "ran after the end"; }).error(),
            "post: event loop has ended");
  EXPECT_EQ(proxy->spawn("late", [] {}).error(), "spawn late: shutting down");
  EXPECT_FALSE(proxy->wait_for(60s));
  EXPECT_FALSE(proxy->on_ui_thread());
  proxy->run_pending();  // a wake-up that arrives late finds nothing to run
}

}  // namespace
}  // namespace lumaro::shell
