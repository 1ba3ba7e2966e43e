#include "base/text.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(JoinTest, PutsTheSeparatorBetweenEachTwo) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "c"}, "; "), "a; ; c");
}

TEST(Utf8Test, AcceptsOnlyStrictUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},  // été
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x93\x85", true},   // U+1F4C5
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut off
      {"\xE2\x82", false},          // cut off
      {"\x80", false},              // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace lumaro
