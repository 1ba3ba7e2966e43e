// The Windows command line is built on every platform from plain text; that the C runtime of a
// Windows program splits it back into the same arguments is tested under Windows
// (process_win_test.cpp).
#include <gtest/gtest.h>

#include "tray_base/updater/windows_command_line.h"

namespace lumaro {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndEscapesQuotesAndTheirBackslashes) {
  struct Case {
    std::string argument;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"/UPDATE", "/UPDATE"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"v\vtab", "\"v\vtab\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      // Backslashes are literal unless a quote follows them.
      {"C:\\path\\file", "C:\\path\\file"},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"dir with space\\", "\"dir with space\\\\\""},
      {"dir with space\\\\", "\"dir with space\\\\\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"%PATH% & ^x", "\"%PATH% & ^x\""},
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;

  EXPECT_EQ(windows_command_line({"C:\\Program Files\\Lumaro\\setup.exe", "/P", "/ARGS", "two words", ""}),
            "\"C:\\Program Files\\Lumaro\\setup.exe\" /P /ARGS \"two words\" \"\"");
  EXPECT_EQ(windows_command_line({}), "");
}

}  // namespace
}  // namespace lumaro
