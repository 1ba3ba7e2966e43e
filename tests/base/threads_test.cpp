#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/one_shot.h"
#include "tests/support/latch.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, ValueTimeoutAndAbandonment) {
  {
    OneShot<int> channel;
    auto sender = channel.sender();
    std::thread([sender] {
      sender.send(7);
      sender.send(8);  // the first value is kept
    }).join();
    EXPECT_EQ(channel.receive_for(0ms), 7);
    EXPECT_EQ(channel.receive_for(0ms), 7);
  }
  {
    OneShot<int> channel;
    auto sender = channel.sender();
    EXPECT_EQ(channel.receive_for(10ms).error(), ReceiveError::timed_out);
  }
  {
    // Every copy of the sending end goes without a value: the receiver learns it without waiting
    // out its limit.
    OneShot<int> channel;
    std::thread([sender = channel.sender()] { auto copy = sender; }).join();
    EXPECT_EQ(channel.receive_for(60s).error(), ReceiveError::abandoned);
  }
}

TEST(WorkersTest, StopWakesWaitersRefusesNewWorkAndJoins) {
  Workers workers;
  testing::Latch waiting(2);
  std::atomic<int> ticks{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(workers.spawn("periodic", [&] {
      waiting.count_down();
      while (workers.wait_for(60s)) ++ticks;
    }));
  }
  waiting.wait();
  const auto start = std::chrono::steady_clock::now();
  workers.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(workers.size(), 0u);
  EXPECT_EQ(workers.spawn("late", [] {}).error(), "spawn late: shutting down");
  EXPECT_FALSE(workers.wait_for(60s));
}

TEST(WorkersTest, FinishedWorkersAreJoinedAsNewOnesStart) {
  Workers workers;
  for (int i = 0; i < 50; ++i) {
    testing::Latch done(1);
    ASSERT_TRUE(workers.spawn("short", [&] { done.count_down(); }));
    done.wait();
  }
  // Each start joins the ones that have ended; at most the last few are still being counted.
  EXPECT_LE(workers.size(), 3u);
}

TEST(WorkersTest, AWorkerMayStartAnotherAndEndTheGroup) {
  Workers workers;
  testing::Latch second_ran(1);
  testing::Latch group_ended(1);
  std::atomic<bool> first_returned = false;
  ASSERT_TRUE(workers.spawn("first", [&] {
    (void)workers.spawn("second", [&] { second_ran.count_down(); });
    second_ran.wait();
    workers.stop_and_join();  // from inside: joins the others, not itself
    group_ended.count_down();
    // Still running, and still using what the owner's stack holds: the owner must wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first_returned = true;
  }));
  group_ended.wait();
  workers.stop_and_join();
  EXPECT_TRUE(first_returned);
  EXPECT_EQ(workers.size(), 0u);
}

}  // namespace
}  // namespace lumaro
