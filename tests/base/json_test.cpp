#include "base/json.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(ParseJsonStrict, RejectsDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // empty: parses
  } cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"o":{"x":1,"x":1}})", "duplicate key `x`"},
      {R"([{"x":1},{"x":2}])", ""},  // the same key in sibling objects is fine
      {R"({"o":{"x":1},"p":{"x":1}})", ""},
      {R"({"x":{"x":1}})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(ParseJsonStrict, SyntaxErrorsAndBadUtf8AreErrorsNotExceptions) {
  for (const char* text : {"", "{", "[1,]", "nul", "\"\xff\""}) {
    auto parsed = parse_json_strict(text);
    EXPECT_FALSE(parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(DumpJsonPretty, IndentsNestedLinesAndSortsKeys) {
  auto value = parse_json_strict(R"({"b":[1,2.5],"a":{}})").value();
  EXPECT_EQ(dump_json_pretty(value, 2), "{\n    \"a\": {},\n    \"b\": [\n      1,\n      2.5\n    ]\n  }");
  EXPECT_EQ(json_quote("a\"b\n"), R"("a\"b\n")");
}

}  // namespace
}  // namespace lumaro
