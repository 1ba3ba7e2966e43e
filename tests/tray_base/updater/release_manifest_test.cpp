#include "tray_base/updater/release_manifest.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

const UpdateTarget kDeb{"linux", "x86_64", InstallerKind::deb};

TEST(ReleaseManifest, ReadsAFullManifest) {
  // The unknown field at the end must not make the parse fail, so a manifest may carry fields this
  // parser does not use.
  auto manifest = parse_release_manifest(R"({
    "version": "v2.1.0",
    "notes": "Faster start.",
    "pub_date": "2024-05-01T10:20:30.5Z",
    "platforms": {
      "linux-x86_64-deb": {"url": "https://r.example/a.deb", "signature": "c2ln"},
      "windows-x86_64": {"url": "https://r.example/a.exe", "signature": "c2lnMg=="}
    },
    "unknown": {"ignored": true}
  })");
  // googletest evaluates the streamed part only when the assertion fails, so error() is read only
  // from a result that has one.
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  // The leading `v` is dropped from the stored version, while the date below comes back exactly as
  // written, with its fraction.
  EXPECT_EQ(manifest->version.text(), "2.1.0");
  EXPECT_EQ(manifest->notes, "Faster start.");
  EXPECT_EQ(manifest->pub_date, "2024-05-01T10:20:30.5Z");
  // ASSERT, not EXPECT: the lines below dereference the optional, so the test has to end here if
  // it is empty.
  ASSERT_TRUE(manifest->platforms.has_value());
  EXPECT_EQ(manifest->platforms->size(), 2u);
  EXPECT_EQ(manifest->platforms->at("linux-x86_64-deb").url, "https://r.example/a.deb");
  EXPECT_EQ(manifest->platforms->at("windows-x86_64").signature, "c2lnMg==");
}

// `name` is accepted in place of `version`, and leading `v`s are stripped however many there are:
// "vvv1.2.3" becomes "1.2.3". Pre-release and build parts stay in the text. A null `notes` or
// `pub_date` is allowed, whereas a number in `notes` is a type error in the next test.
TEST(ReleaseManifest, VersionSpellings) {
  struct Case {
    const char* json;
    const char* version;
  } cases[] = {
      {R"({"version": "1.2.3", "url": "https://r.example/p", "signature": "s"})", "1.2.3"},
      {R"({"version": "v1.2.3", "url": "https://r.example/p", "signature": "s"})", "1.2.3"},
      {R"({"version": "vvv1.2.3", "url": "https://r.example/p", "signature": "s"})", "1.2.3"},
      {R"({"name": "v1.2.3-beta.1", "url": "https://r.example/p", "signature": "s"})", "1.2.3-beta.1"},
      {R"({"version": "1.2.3+b7", "url": "https://r.example/p", "signature": "s", "notes": null, "pub_date": null})",
       "1.2.3+b7"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_release_manifest(c.json);
    ASSERT_TRUE(manifest.has_value()) << c.json << ": " << manifest.error();
    EXPECT_EQ(manifest->version.text(), c.version) << c.json;
  }
}

// `name` and `version` fill the same field, so giving both is a duplicate even when the values
// agree. Repeated keys are refused at the top level and inside a platform entry. The parser
// therefore has to notice each key as it is read; a JSON tree that keeps one value per key would
// already have lost the repeat.
TEST(ReleaseManifest, RuleViolationsHaveTheirTexts) {
  struct Case {
    const char* json;
    // A missing `url` has two texts: "was not set on the updater response" for the top-level pair,
    // and "missing field `url`" inside a `platforms` entry. When both halves of the top-level pair
    // are absent, `url` is the one reported.
    const char* error;
  } cases[] = {
      {R"({"url": "https://r.example/p", "signature": "s"})", "missing field `version`"},
      {R"({"name": "1.0.0", "version": "1.0.0", "url": "https://r.example/p", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "1.0.0", "version": "1.0.1", "url": "https://r.example/p", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "1.0.0", "url": "https://r.example/p", "url": "https://r.example/q", "signature": "s"})",
       "duplicate field `url`"},
      {R"({"version": "1.0.0", "signature": "s"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://r.example/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://r.example/p"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://r.example/p", "signature": "s", "url": "https://r.example/q"}}})",
       "duplicate field `url`"},
      {R"({"version": "1.0.0", "pub_date": "2024-13-01T00:00:00Z", "url": "https://r.example/p", "signature": "s"})",
       "invalid value for `pub_date`: month out of range"},
      {R"({"version": "1.0.0", "pub_date": "yesterday", "url": "https://r.example/p", "signature": "s"})",
       "invalid value for `pub_date`: expected a four-digit year"},
      {R"({"version": 1, "url": "https://r.example/p", "signature": "s"})",
       "invalid type for `version`: expected a string"},
      {R"({"version": "1.0", "url": "https://r.example/p", "signature": "s"})",
       "invalid value for `version`: expected major.minor.patch in `1.0`"},
      {R"({"version": "1.0.0", "url": "relative/path", "signature": "s"})",
       "invalid value for `url`: `relative/path` is not an absolute URL"},
      {R"({"version": "1.0.0", "notes": 5, "url": "https://r.example/p", "signature": "s"})",
       "invalid type for `notes`: expected a string"},
      {R"({"version": "1.0.0", "platforms": []})", "invalid type for `platforms`: expected a JSON object"},
      {R"(["1.0.0"])", "invalid type for the release manifest: expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_release_manifest(c.json);
    ASSERT_FALSE(manifest.has_value()) << c.json;
    EXPECT_EQ(manifest.error(), c.error) << c.json;
  }
  // The JSON stops right after the colon. Only the words "parse error" are looked for, so the rest
  // of that message may change freely.
  auto broken = parse_release_manifest("{\"version\": ");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

TEST(ReleaseManifest, PlatformsDecideAndTheTopLevelPairIsIgnored) {
  // A top-level URL that could not be downloaded does not matter beside "platforms".
  for (const char* top : {R"("url": "https://r.example/top", "signature": "top",)",
                          R"("url": "p.deb", "signature": "top",)", R"("url": "",)"}) {
    auto manifest = parse_release_manifest(std::string(R"({"version": "2.0.0", )") + top + R"(
      "platforms": {"linux-x86_64": {"url": "https://r.example/plain", "signature": "plain"}}
    })");
    ASSERT_TRUE(manifest.has_value()) << top << ": " << manifest.error();
    auto chosen = choose_package(*manifest, kDeb);
    ASSERT_TRUE(chosen.has_value()) << top << ": " << chosen.error();
    EXPECT_EQ(chosen->url, "https://r.example/plain") << top;
    EXPECT_EQ(chosen->signature, "plain") << top;
  }
}

TEST(ReleaseManifest, ChoosesByPlatformKeyOrder) {
  struct Case {
    const char* platforms;
    UpdateTarget target;
    const char* url;  // nullptr: none found
  } cases[] = {
      {R"({"linux-x86_64-deb": {"url": "https://r.example/deb", "signature": "s"}, "linux-x86_64": {"url": "https://r.example/any", "signature": "s"}})",
       kDeb, "https://r.example/deb"},
      {R"({"linux-x86_64": {"url": "https://r.example/any", "signature": "s"}})", kDeb,
       "https://r.example/any"},
      {R"({"linux-x86_64-deb": {"url": "https://r.example/deb", "signature": "s"}})",
       {"linux", "x86_64", InstallerKind::none},
       nullptr},
      {R"({"windows-x86_64": {"url": "https://r.example/exe", "signature": "s"}})",
       {"windows", "x86_64", InstallerKind::nsis},
       "https://r.example/exe"},
      {R"({"windows-x86_64-msi": {"url": "https://r.example/msi", "signature": "s"}})",
       {"windows", "x86_64", InstallerKind::nsis},
       nullptr},
      {R"({"windows-x86_64-msi": {"url": "https://r.example/msi", "signature": "s"}})",
       {"windows", "x86_64", InstallerKind::msi},
       "https://r.example/msi"},
      {R"({})", kDeb, nullptr},
  };
  for (const auto& c : cases) {
    auto manifest =
        parse_release_manifest(std::string(R"({"version": "9.0.0", "platforms": )") + c.platforms + "}");
    ASSERT_TRUE(manifest.has_value()) << c.platforms << ": " << manifest.error();
    auto chosen = choose_package(*manifest, c.target);
    if (c.url) {
      ASSERT_TRUE(chosen.has_value()) << c.platforms << ": " << chosen.error();
      EXPECT_EQ(chosen->url, c.url) << c.platforms;
    } else {
      ASSERT_FALSE(chosen.has_value()) << c.platforms;
    }
  }
}

TEST(ReleaseManifest, FallbackPlatformsText) {
  auto manifest = parse_release_manifest(
      R"({"version": "9.0.0", "platforms": {"windows-x86_64-msi": {"url": "https://r.example/m", "signature": "s"}}})");
  ASSERT_TRUE(manifest.has_value());
  auto nsis = choose_package(*manifest, {"windows", "x86_64", InstallerKind::nsis});
  ASSERT_FALSE(nsis.has_value());
  EXPECT_EQ(
      nsis.error(),
      "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
      "response `platforms` object");
  auto plain = choose_package(*manifest, {"linux", "x86_64", InstallerKind::none});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(
      plain.error(),
      "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
}

TEST(PlatformKeys, KindFirstThenPlain) {
  struct Case {
    UpdateTarget target;
    std::vector<std::string> keys;
  } cases[] = {
      {{"linux", "x86_64", InstallerKind::deb}, {"linux-x86_64-deb", "linux-x86_64"}},
      {{"linux", "x86_64", InstallerKind::none}, {"linux-x86_64"}},
      {{"windows", "x86_64", InstallerKind::nsis}, {"windows-x86_64-nsis", "windows-x86_64"}},
      {{"windows", "x86_64", InstallerKind::msi}, {"windows-x86_64-msi", "windows-x86_64"}},
      {{"windows", "x86_64", InstallerKind::none}, {"windows-x86_64"}},
      {{"linux", "aarch64", InstallerKind::deb}, {"linux-aarch64-deb", "linux-aarch64"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_keys(c.target), c.keys)
        << c.target.target << "/" << c.target.arch << "/" << installer_kind_name(c.target.installer_kind);
  }
}

TEST(PlatformKeys, ThisBuildsOwnTarget) {
#if defined(_WIN32)
  auto target = native_update_target(InstallerKind::nsis);
  EXPECT_EQ(target.target, "windows");
  EXPECT_EQ(platform_keys(target), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
#else
  auto target = native_update_target(InstallerKind::deb);
  EXPECT_EQ(target.target, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(platform_keys(target), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
#endif
#endif
}

TEST(ExpandEndpoint, ReplacesPlainAndPercentEncodedVariables) {
  auto version = *SemVer::parse("2.0.7");
  struct Case {
    const char* endpoint;
    UpdateTarget target;
    const char* expected;
  } cases[] = {
      {"https://r.example/releases/latest/download/latest.json", kDeb,
       "https://r.example/releases/latest/download/latest.json"},
      {"https://r.example/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}", kDeb,
       "https://r.example/linux/x86_64/2.0.7?kind=deb"},
      {"https://r.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
       "%7B%7Bbundle_type%7D%7D",
       {"windows", "x86_64", InstallerKind::nsis},
       "https://r.example/windows/x86_64/2.0.7/nsis"},
      {"https://r.example/{{bundle_type}}/{{bundle_type}}",
       {"linux", "x86_64", InstallerKind::none},
       "https://r.example/unknown/unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_endpoint(c.endpoint, version, c.target), c.expected) << c.endpoint;
  }
}

// The day is checked against month and year: 29 February passes in 2024 and fails in 2023.
// Lowercase `t` and `z` are allowed, and so is second 60, which RFC 3339 permits for leap seconds.
// A zone is required, and a numeric offset needs its colon, so "+0100" is refused.
TEST(Rfc3339, AcceptsDateTimesAndGivesReasons) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"2024-05-01T10:20:30Z", nullptr},
      {"1985-04-12T23:20:50.52Z", nullptr},
      {"1996-12-19T16:39:57-08:00", nullptr},
      {"2024-02-29t00:00:00z", nullptr},
      {"1990-12-31T23:59:60Z", nullptr},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-05-01", "expected `T` between date and time"},
      {"2024-05-01 10:20:30Z", "expected `T` between date and time"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:60:00Z", "minute out of range"},
      {"2024-05-01T10:20:30", "expected `Z` or an offset such as `+01:00`"},
      {"2024-05-01T10:20:30+0100", "expected `:` in the offset"},
      {"2024-05-01T10:20:30.Z", "expected digits after the decimal point"},
      {"2024-05-01T10:20:30Zjunk", "unexpected text after the date-time"},
      {"2024/05/01T10:20:30Z", "expected `-` after the year"},
      {"24-05-01T10:20:30Z", "expected a four-digit year"},
  };
  for (const auto& c : cases) {
    auto status = check_rfc3339(c.text);
    if (c.error) {
      ASSERT_FALSE(status.has_value()) << c.text;
      EXPECT_EQ(status.error(), c.error) << c.text;
    } else {
      EXPECT_TRUE(status.has_value()) << c.text << ": " << status.error();
    }
  }
}

}  // namespace
}  // namespace lumaro
