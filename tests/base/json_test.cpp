#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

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

// The outermost array or object is level 1; scalars add no level.
TEST(ParseJsonStrict, DepthBoundCountsArraysAndObjects) {
  const auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    int max_depth;
    bool parses;
  } cases[] = {
      {"1", 1, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a": [1, {"b": 2}]})", 3, true},
      {R"({"a": [1, {"b": 2}]})", 2, false},
      {R"([{"a": 1}, {"b": [[]]}])", 3, false},
      {arrays(32), 32, true},
      {arrays(33), 32, false},
      // The bound ends the reading before the syntax error further on.
      {std::string(100, '[') + "x", 8, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text, c.max_depth);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text << " within " << c.max_depth;
    if (!c.parses && !parsed) {
      EXPECT_EQ(parsed.error(), "nested deeper than " + std::to_string(c.max_depth) + " levels") << c.text;
    }
  }
}

// The kind of a refusal is what a caller decides by; its message is parse_json_strict's error.
TEST(ParseJsonStrict, DetailedRefusalNamesItsKind) {
  struct Case {
    const char* text;
    int max_depth;
    JsonError::Kind kind;
    const char* duplicate_key;
  } cases[] = {
      {R"({"o":{"x":1,"x":1}})", kUnlimitedJsonDepth, JsonError::Kind::duplicate_key, "x"},
      {R"({"a`: b":1,"a`: b":2})", kUnlimitedJsonDepth, JsonError::Kind::duplicate_key, "a`: b"},
      {"[[1]]", 1, JsonError::Kind::too_deep, ""},
      {R"({"nested deeper than ":)", kUnlimitedJsonDepth, JsonError::Kind::syntax, ""},
      {"\"\xff\"", kUnlimitedJsonDepth, JsonError::Kind::syntax, ""},
  };
  for (const auto& c : cases) {
    auto detailed = parse_json_strict_detailed(c.text, c.max_depth);
    ASSERT_FALSE(detailed) << c.text;
    EXPECT_EQ(detailed.error().kind, c.kind) << c.text;
    EXPECT_EQ(detailed.error().duplicate_key, c.duplicate_key) << c.text;
    EXPECT_EQ(detailed.error().message, parse_json_strict(c.text, c.max_depth).error()) << c.text;
  }
}

// Without a bound the reader and the value's destruction still handle a deep document without
// recursing on the stack (this runs under AddressSanitizer too).
TEST(ParseJsonStrict, DeepDocumentsDoNotExhaustTheStack) {
  constexpr int kLevels = 100000;
  std::string objects;
  for (int i = 0; i < kLevels; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kLevels, '}');
  for (const std::string& text : {std::string(kLevels, '[') + std::string(kLevels, ']'), objects}) {
    auto parsed = parse_json_strict(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->size(), 1u);
  }
}

TEST(DumpJsonPretty, IndentsNestedLinesAndSortsKeys) {
  auto value = parse_json_strict(R"({"b":[1,2.5],"a":{}})").value();
  EXPECT_EQ(dump_json_pretty(value, 2), "{\n    \"a\": {},\n    \"b\": [\n      1,\n      2.5\n    ]\n  }");
  EXPECT_EQ(json_quote("a\"b\n"), R"("a\"b\n")");
}

}  // namespace
}  // namespace lumaro
