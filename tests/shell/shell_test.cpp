#include "shell/shell.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "shell/stack_thread.h"
#include "tests/support/fake_shell.h"

namespace lumaro::shell {
namespace {

using namespace std::chrono_literals;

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

TEST(CallOnUiTest, ReturnsWhatTheUiTaskHandsBack) {
  testing::FakeApp app;
  Result<int> value = fail("unset");
  std::thread caller([&] {
    value = call_on_ui<int>(app, [](std::function<void(Result<int>)> done) { done(42); }, 10s, "answer");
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

TEST(CallOnUiTest, GivesUpAfterTheLimitAndSurvivesALateAnswer) {
  testing::FakeApp app;
  auto value = call_on_ui<int>(app, [](std::function<void(Result<int>)> done) { done(1); }, 20ms, "cookies()");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "cookies(): timed out");
  app.drain_ui();  // the late answer lands in the shared slot, not in freed memory
}

TEST(CallOnUiTest, ReportsAFailedPost) {
  testing::FakeApp app;
  app.post_fails = true;
  auto value = call_on_ui<int>(app, [](std::function<void(Result<int>)> done) { done(1); }, 1s, "x");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "post: post_to_ui: event loop has ended");
}

TEST(StackThreadTest, RunsOnAStackOfTheRequestedSize) {
  auto size = run_on_stack<size_t>(kContextStackBytes, "build-context", [] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t bytes = 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
  });
  ASSERT_TRUE(size);
  EXPECT_GE(*size, kContextStackBytes);
}

TEST(StackThreadTest, AnExceptionComesBackAsAFailure) {
  auto result = run_on_stack<int>(kContextStackBytes, "build-context", []() -> int {
    throw std::runtime_error("default window icon: not 32 x 32 RGBA pixels");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StackThreadFailure::Kind::threw);
  EXPECT_EQ(result.error().message, "default window icon: not 32 x 32 RGBA pixels");
}

TEST(ManagedStateTest, OneObjectPerTypeCreatedOnce) {
  testing::FakeApp app;
  EXPECT_EQ(app.state<int>(), nullptr);
  auto first = app.state_or_create<int>();
  *first = 7;
  EXPECT_EQ(app.state_or_create<int>(), first);
  EXPECT_EQ(*app.state<int>(), 7);
  app.manage(std::make_shared<int>(8));
  EXPECT_EQ(*app.state<int>(), 8);
}

}  // namespace
}  // namespace lumaro::shell
