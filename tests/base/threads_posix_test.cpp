#include "base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace lumaro {
namespace {

TEST(NamedThreadTest, CarriesItsNameCutToWhatLinuxKeeps) {
  std::string name;
  auto thread = start_named_thread("a-very-long-thread-name", [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(name, "a-very-long-thr");
}

}  // namespace
}  // namespace lumaro
