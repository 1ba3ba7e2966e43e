/*
 * Checks the parsing, ordering and text form of SemVer against tables of literal strings. Ordering
 * rows are parsed and compared in both directions, valid texts have to survive a round trip, and
 * malformed ones must yield no value. The rows are independent, so a new case can go anywhere in
 * its table.
 */
#include "tray_base/updater/semver.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

TEST(SemVer, OrdersByNumbersThenPreReleaseThenBuild) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"1.2.3", "1.2.4"},
      {"1.2.9", "1.3.0"},
      {"1.9.9", "2.0.0"},
      {"1.2.3", "1.2.10"},  // numerically, not by text
      {"1.2.3-beta", "1.2.3"},
      {"1.2.3", "1.2.4-beta"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numbers below words
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-Z", "1.0.0-a"},  // words by bytes
      {"1.0.0", "1.0.0+build"},
      {"1.0.0+build.1", "1.0.0+build.2"},
      {"1.0.0+9", "1.0.0+10"},
      {"1.0.0+10", "1.0.0+a"},
      {"1.0.0-rc.1+zzz", "1.0.0"},  // pre-release decides before build metadata
  };
  for (const auto& c : cases) {
    auto lower = SemVer::parse(c.lower);
    auto higher = SemVer::parse(c.higher);
    // ASSERT ends the test here, before a failed parse could be dereferenced below.
    ASSERT_TRUE(lower && higher) << c.lower << " / " << c.higher;
    EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
    EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
  }
}

TEST(SemVer, EqualVersionsAndTextRoundTrip) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number; one more than that is
  // among the rejected texts below.
  for (const char* text : {"0.0.0", "2.0.7", "1.2.3-beta.1", "1.2.3+build.5", "1.2.3-rc.1+exp.sha.5114f85",
                           "18446744073709551615.0.0"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(v->text(), text);
    EXPECT_EQ(*v, *SemVer::parse(text)) << text;
  }
}

TEST(SemVer, RejectsWhatIsNotASemanticVersion) {
  // Leading zeros are refused in the three main numbers and in a numeric pre-release word
  // ("1.2.3-01"), as are empty words between dots.
  for (const char* text : {"",           "1",
                           "1.2",        "1.2.3.4",
                           "v1.2.3",     " 1.2.3",
                           "1.2.3 ",     "01.2.3",
                           "1.02.3",     "1.2.03",
                           "1.2.3-",     "1.2.3-01",
                           "1.2.3-a..b", "1.2.3+",
                           "1.2.3+a..b", "1.2.3-be_ta",
                           "1.2.x",      "18446744073709551616.0.0",
                           "-1.2.3",     "1.2.3-\xc3\xa9"}) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace lumaro
