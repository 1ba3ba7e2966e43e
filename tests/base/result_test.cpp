#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace lumaro {
namespace {

Result<int> number(bool works) {
  if (!works) return fail("read number", "no digits");
  return 7;
}

Status step(bool works) {
  if (!works) return fail("step", "refused");
  return ok();
}

// A caller of each form, with the steps after the failing one counted, so a test sees both what
// came back and that nothing ran past the failure.
struct Caller {
  int steps_after = 0;
  int operations_named = 0;

  std::string operation() {
    ++operations_named;
    return "save settings.json";
  }

  Result<int> doubled(bool works) {
    const int n = LUMARO_TRY(number(works));
    ++steps_after;
    return 2 * n;
  }

  Status stepped(bool works) {
    LUMARO_TRY(step(works));
    ++steps_after;
    return ok();
  }

  Result<int> doubled_with(bool works) {
    const int n = LUMARO_TRY_WITH(number(works), "load");
    ++steps_after;
    return 2 * n;
  }

  Status stepped_with(bool works) {
    LUMARO_TRY_WITH(step(works), operation());
    ++steps_after;
    return ok();
  }
};

TEST(TryTest, TakesTheValueOfASuccess) {
  Caller caller;
  EXPECT_EQ(caller.doubled(true), 14);
  EXPECT_TRUE(caller.stepped(true));
  EXPECT_EQ(caller.doubled_with(true), 14);
  EXPECT_TRUE(caller.stepped_with(true));
  EXPECT_EQ(caller.steps_after, 4);
  EXPECT_EQ(caller.operations_named, 0);  // worked out only for a failure
}

TEST(TryTest, ReturnsAFailureAtOnceWithTheOperationPutBefore) {
  Caller caller;
  EXPECT_EQ(caller.doubled(false).error(), "read number: no digits");
  EXPECT_EQ(caller.stepped(false).error(), "step: refused");
  EXPECT_EQ(caller.doubled_with(false).error(), "load: read number: no digits");
  EXPECT_EQ(caller.stepped_with(false).error(), "save settings.json: step: refused");
  EXPECT_EQ(caller.steps_after, 0);
  EXPECT_EQ(caller.operations_named, 1);
}

enum class Gap { incomplete, invalid };

// The error is passed on as its own type, not turned into a text.
std::expected<int, Gap> gap_of(std::expected<std::string, Gap> part) {
  const std::string text = LUMARO_TRY(std::move(part));
  return static_cast<int>(text.size());
}

TEST(TryTest, PassesAnErrorOfAnyTypeOnAsItIs) {
  EXPECT_EQ(gap_of(std::string("abc")), 3);
  EXPECT_EQ(gap_of(std::unexpected(Gap::invalid)).error(), Gap::invalid);
}

// A value that can only be moved comes out whole, and the expression is evaluated only once.
Result<std::unique_ptr<int>> boxed(int& calls) {
  ++calls;
  return std::make_unique<int>(calls);
}

Result<int> unboxed(int& calls) {
  std::unique_ptr<int> box = LUMARO_TRY(boxed(calls));
  return *box;
}

TEST(TryTest, MovesTheValueOutAndEvaluatesOnce) {
  int calls = 0;
  EXPECT_EQ(unboxed(calls), 1);
  EXPECT_EQ(calls, 1);
}

// A named result handed to the macro is read, not emptied: the caller may still use it.
Result<std::string> first_word(Result<std::string>& kept) {
  std::string copy = LUMARO_TRY(kept);
  return copy.substr(0, copy.find(' '));
}

TEST(TryTest, LeavesANamedResultAsItWas) {
  Result<std::string> kept = std::string("two words");
  EXPECT_EQ(first_word(kept), "two");
  EXPECT_EQ(kept, "two words");
  Result<std::string> failed = fail("read", "gone");
  EXPECT_EQ(first_word(failed).error(), "read: gone");
  EXPECT_EQ(failed.error(), "read: gone");
}

}  // namespace
}  // namespace lumaro
