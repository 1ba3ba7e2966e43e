#include "base/threads.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/os_files.h"

namespace lumaro {
namespace {

// Windows keeps the whole name, in UTF-16, where a debugger and the process listings read it.
TEST(NamedThreadTest, CarriesItsWholeName) {
  for (const std::string wanted : {"a-very-long-thread-name", "exit-persist", "Zo\u00eb-\u65e5\u672c"}) {
    std::string name;
    auto thread = start_named_thread(wanted, [&] { name = testing::current_thread_name(); });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(name, wanted);
  }
}

}  // namespace
}  // namespace lumaro
