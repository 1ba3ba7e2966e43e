#include "base/wide.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace lumaro {
namespace {

TEST(Wide, ConvertsBothWaysAndReplacesWhatIsInvalid) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
    std::string back;  // what narrow gives for `utf16`; the same as `utf8` unless it was invalid
  } cases[] = {
      {"", L"", ""},
      {"settings.json", L"settings.json", "settings.json"},
      {"Zo\u00eb \u65e5\u672c", L"Zo\u00eb \u65e5\u672c", "Zo\u00eb \u65e5\u672c"},
      {"\U0001F4C5", L"\xD83D\xDCC5", "\U0001F4C5"},  // outside the BMP: a surrogate pair
      {"a\xFFz", L"a\xFFFDz", "a\uFFFDz"},            // not UTF-8 at all
      {"a\xE6\x97", L"a\xFFFD", "a\uFFFD"},           // cut off
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(narrow(c.utf16), c.back) << c.utf8;
  }
  // A lone surrogate has no UTF-8 form.
  EXPECT_EQ(narrow(L"a\xD800z"), "a\uFFFDz");
}

TEST(Wide, PathsAreMadeFromUtf8AndReadBackAsUtf8) {
  const std::string name = "C:\\Users\\Zo\u00eb\\\U0001F4C5.json";
  const auto path = utf8_path(name);
  EXPECT_EQ(path.native(), L"C:\\Users\\Zo\u00eb\\\xD83D\xDCC5.json");
  EXPECT_EQ(path_utf8(path), name);
  EXPECT_EQ(path_utf8(path.filename()), "\U0001F4C5.json");
}

TEST(WindowsErrorText, IsTheSystemsTextWithoutItsLineEnd) {
  for (unsigned long code : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION}) {
    const std::string text = windows_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_FALSE(text.ends_with(".") || text.ends_with("\n") || text.ends_with(" ")) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  }
  EXPECT_NE(windows_error_text(ERROR_ACCESS_DENIED), windows_error_text(ERROR_FILE_NOT_FOUND));
  // A code with no text of its own still says which it was.
  EXPECT_EQ(windows_error_text(0x2000ABCDul), "error 536914893");
}

TEST(WindowsErrorText, AModuleWithoutATextForTheCodeGivesNone) {
  // The caller then says which code it was; the test program has no message table at all.
  EXPECT_EQ(windows_module_error_text(GetModuleHandleW(nullptr), ERROR_ACCESS_DENIED), "");
}

}  // namespace
}  // namespace lumaro
