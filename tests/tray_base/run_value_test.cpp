// The Run value's data is plain text, so it is checked on every platform; the registry itself is
// tested on Windows (launch_at_login_win_test.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "tray_base/run_value.h"

namespace lumaro {
namespace {

TEST(RunValueData, QuotesThePathWholeAndRefusesWhatCannotBeQuoted) {
  struct Case {
    std::string executable;
    std::string expected;  // the data, or the error
    bool ok;
  } cases[] = {
      {"C:\\Program Files\\Lumaro Calendar\\lumaro-calendar.exe",
       "\"C:\\Program Files\\Lumaro Calendar\\lumaro-calendar.exe\"", true},
      {"C:\\Users\\kim\\AppData\\Local\\Programs\\x\\lumaro.exe",
       "\"C:\\Users\\kim\\AppData\\Local\\Programs\\x\\lumaro.exe\"", true},
      // Backslashes before the closing quote stay single: the shell does not read C escapes here.
      {"C:\\caf\u00e9 (test) & 100%\\lumaro.exe", "\"C:\\caf\u00e9 (test) & 100%\\lumaro.exe\"", true},
      {"", "run value: empty program path", false},
      {"C:\\a\"b\\lumaro.exe", "run value: program path holds a double quote", false},
      {"C:\\a\nb\\lumaro.exe", "run value: program path holds a control character", false},
      {"C:\\\xff\\lumaro.exe", "run value: program path is not UTF-8", false},
  };
  for (const auto& c : cases) {
    auto data = run_value_data(c.executable);
    ASSERT_EQ(data.has_value(), c.ok) << c.executable;
    EXPECT_EQ(c.ok ? *data : data.error(), c.expected) << c.executable;
  }
}

TEST(StartupApproved, OnlyAnOddFirstByteKeepsWindowsFromStartingTheValue) {
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
    bool allows;
  } cases[] = {
      {"no entry", {}, true},
      {"enabled", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"enabled again after an off", {0x06, 0, 0, 0, 0, 0, 0, 0, 0x5a, 0x3c, 0x11, 0x01}, true},
      {"off in Task Manager", {0x03, 0, 0, 0, 0, 0, 0, 0, 0x5a, 0x3c, 0x11, 0x01}, false},
      {"off once more", {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"a short entry says what its first byte says", {0x03}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_approved_allows(c.data), c.allows) << c.name;
}

}  // namespace
}  // namespace lumaro
