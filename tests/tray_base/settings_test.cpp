#include "tray_base/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fs.h"
#include "tests/support/files.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::expect_mode;
using testing::kIsAFolder;
using testing::kNotAFolder;
using testing::names_in;

using testing::TempDir;

constexpr const char* kPlainDefaults =
    "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}";

std::map<std::string, Json> json_map(const char* text) {
  auto parsed = Json::parse(text);
  return parsed.get<std::map<std::string, Json>>();
}

std::string read_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  return text ? *text : "<unreadable: " + text.error() + ">";
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(write_file(path, text, 0644, Flush::no).has_value()) << path;
}

PersistedSettings make(double opacity, bool always_on_top = false, bool start_minimised = false,
                       std::optional<Json> window_bounds = std::nullopt,
                       std::map<std::string, Json> extra = {}) {
  PersistedSettings settings;
  settings.opacity = opacity;
  settings.always_on_top = always_on_top;
  settings.start_minimised = start_minimised;
  settings.window_bounds = std::move(window_bounds);
  settings.extra = std::move(extra);
  return settings;
}

TEST(NormaliseOpacity, ClampsToRangeAndTreats094AsFull) {
  struct Case {
    double value;
    double expected;
  } cases[] = {
      {0.5, 0.5},
      {0.35, 0.35},
      {0.2, 0.35},
      {-3.0, 0.35},
      {-0.0, 0.35},
      {1.0, 1.0},
      {1.7, 1.0},
      {0.94, 1.0},
      {0.94005, 1.0},
      {0.93992, 1.0},
      {0.94011, 0.94011},
      {0.93989, 0.93989},
      {std::numeric_limits<double>::quiet_NaN(), 1.0},
      {std::numeric_limits<double>::infinity(), 1.0},
      {-std::numeric_limits<double>::infinity(), 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_opacity(c.value), c.expected) << c.value;
  }
}

TEST(SerialiseSettings, WritesTheExactFileTextAndReadsItBack) {
  struct Case {
    const char* name;
    PersistedSettings settings;
    const char* text;
  } cases[] = {
      {"defaults", {}, kPlainDefaults},
      {"flags and fraction", make(0.35, true, true),
       "{\n  \"opacity\": 0.35,\n  \"alwaysOnTop\": true,\n  \"startMinimised\": true\n}"},
      {"shortest round-trip opacity", make(0.1 + 0.7),
       "{\n  \"opacity\": 0.7999999999999999,\n  \"alwaysOnTop\": false,\n"
       "  \"startMinimised\": false\n}"},
      {"bounds before extra, nested keys sorted",
       make(1.0, false, false, Json::parse(R"({"y":-4,"x":10,"w":800.5,"d":{"b":[],"a":{}}})"),
            {{"lumaroHost", "global"}}),
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"windowBounds\": {\n    \"d\": {\n      \"a\": {},\n      \"b\": []\n    },\n"
       "    \"w\": 800.5,\n    \"x\": 10,\n    \"y\": -4\n  },\n"
       "  \"lumaroHost\": \"global\"\n}"},
      {"present null bounds", make(1.0, false, false, Json(nullptr)),
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"windowBounds\": null\n}"},
      {"extra in byte order, values as read",
       make(1.0, false, false, std::nullopt,
            {{"\xc3\xa9t\xc3\xa9", 1.0},
             {"a", Json::array({1, 2.5, "x\"y\n"})},
             {"Z", 18446744073709551615u},
             {"b", -7},
             {"e", Json::object()}}),
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"Z\": 18446744073709551615,\n  \"a\": [\n    1,\n    2.5,\n    \"x\\\"y\\n\"\n  ],\n"
       "  \"b\": -7,\n  \"e\": {},\n  \"\xc3\xa9t\xc3\xa9\": 1.0\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialise_settings(c.settings), c.text) << c.name;
    TempDir dir;
    write_text(dir / "settings.json", c.text);
    auto loaded = load_settings(dir / "settings.json", {});
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error();
    // A present null reads back as absent; everything else comes back as it was.
    PersistedSettings expected = c.settings;
    if (expected.window_bounds && expected.window_bounds->is_null()) expected.window_bounds.reset();
    EXPECT_EQ(*loaded, expected) << c.name;
  }
}

TEST(SerialiseSettings, NamedKeyInExtraIsNotWrittenTwice) {
  PersistedSettings settings = make(0.5, false, false, std::nullopt, {{"opacity", 0.9}, {"k", true}});
  EXPECT_EQ(serialise_settings(settings),
            "{\n  \"opacity\": 0.5,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
            "  \"k\": true\n}");
  EXPECT_EQ(settings_to_json_value(settings).dump(),
            R"({"alwaysOnTop":false,"k":true,"opacity":0.5,"startMinimised":false})");
}

TEST(SettingsToJsonValue, SortsKeysAndLeavesOutAbsentBounds) {
  struct Case {
    const char* name;
    PersistedSettings settings;
    const char* json;
  } cases[] = {
      {"defaults", {}, R"({"alwaysOnTop":false,"opacity":1.0,"startMinimised":false})"},
      {"flags", make(0.35, false, true), R"({"alwaysOnTop":false,"opacity":0.35,"startMinimised":true})"},
      {"bounds and extra",
       make(1.0, false, false, Json::parse(R"({"x":1})"), {{"lumaroHost", "cn"}, {"a", 2}}),
       R"({"a":2,"alwaysOnTop":false,"lumaroHost":"cn","opacity":1.0,"startMinimised":false,"windowBounds":{"x":1}})"},
      {"present null bounds", make(1.0, false, false, Json(nullptr)),
       R"({"alwaysOnTop":false,"opacity":1.0,"startMinimised":false,"windowBounds":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_to_json_value(c.settings).dump(), c.json) << c.name;
  }
}

TEST(LoadSettings, MissingFileCreatesFolderAndFileFromDefaults) {
  struct Case {
    const char* defaults;
    const char* text;
  } cases[] = {
      {"{}", kPlainDefaults},
      {R"({"opacity": 1.0})", kPlainDefaults},
      {R"({"opacity": 1})", kPlainDefaults},
      {R"({"opacity": 0.2})",
       "{\n  \"opacity\": 0.35,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}"},
      {R"({"opacity": 0.94})", kPlainDefaults},
      {R"({"opacity": "0.5"})", kPlainDefaults},
      {R"({"opacity": null})", kPlainDefaults},
      {R"({"alwaysOnTop": true, "startMinimised": true})",
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": true,\n  \"startMinimised\": true\n}"},
      {R"({"alwaysOnTop": "yes", "startMinimised": 1})", kPlainDefaults},
      {R"({"windowBounds": null})",
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"windowBounds\": null\n}"},
      {R"({"windowBounds": [3, 1.5]})",
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"windowBounds\": [\n    3,\n    1.5\n  ]\n}"},
      {R"({"zeta": {}, "lumaroHost": "cn"})",
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"lumaroHost\": \"cn\",\n  \"zeta\": {}\n}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto folder = dir / "new" / "app";
    const auto path = folder / "settings.json";
    auto loaded = load_settings(path, json_map(c.defaults));
    ASSERT_TRUE(loaded.has_value()) << c.defaults << ": " << loaded.error();
    EXPECT_EQ(read_text(path), c.text) << c.defaults;
    EXPECT_EQ(serialise_settings(*loaded), c.text) << c.defaults;
    expect_mode(path, 0600);
    expect_mode(folder, 0700);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"}) << c.defaults;
  }
}

// Files that parse: the opacity is normalised, and the file is rewritten only when that changed
// it. `after` is null when the file must stay byte for byte as it was.
TEST(LoadSettings, RepairsOpacityAndRewritesOnlyWhenItChanged) {
  struct Case {
    const char* text;
    double opacity;
    const char* after;
  } cases[] = {
      {R"({"opacity":0.5})", 0.5, nullptr},
      {R"({"opacity": 1})", 1.0, nullptr},
      {R"({"opacity": 1.0e0, "alwaysOnTop": true})", 1.0, nullptr},
      {R"({})", 1.0, nullptr},
      {R"({"opacity":0.94011})", 0.94011, nullptr},
      {R"({"opacity":0.2})", 0.35,
       "{\n  \"opacity\": 0.35,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}"},
      {R"({"opacity":0})", 0.35,
       "{\n  \"opacity\": 0.35,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}"},
      {R"({"opacity":1.7,"startMinimised":true})", 1.0,
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": true\n}"},
      {R"({"opacity":0.94})", 1.0, kPlainDefaults},
      {R"({"opacity":0.94005})", 1.0, kPlainDefaults},
      {R"({"lumaroHost":"cn","opacity":0.2,"alwaysOnTop":true})", 0.35,
       "{\n  \"opacity\": 0.35,\n  \"alwaysOnTop\": true,\n  \"startMinimised\": false,\n"
       "  \"lumaroHost\": \"cn\"\n}"},
      {R"({"windowBounds":null,"opacity":2})", 1.0, kPlainDefaults},
      {R"({"windowBounds":{"y":2,"x":1.25,"s":{"b":1,"a":[]}},"opacity":2})", 1.0,
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"windowBounds\": {\n    \"s\": {\n      \"a\": [],\n      \"b\": 1\n    },\n"
       "    \"x\": 1.25,\n    \"y\": 2\n  }\n}"},
      // Repeats of keys that are not named ones, and repeats inside values, keep the last value.
      {R"({"k":1,"k":2,"windowBounds":{"x":1,"x":3},"opacity":2})", 1.0,
       "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false,\n"
       "  \"windowBounds\": {\n    \"x\": 3\n  },\n  \"k\": 2\n}"},
      {"\xef\xbb\xbf{\"opacity\":0.5}", 0.5, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "settings.json";
    write_text(path, c.text);
    ::testing::internal::CaptureStderr();
    auto loaded = load_settings(path, json_map(R"({"alwaysOnTop": true, "x": 1})"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.text;
    ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error();
    EXPECT_EQ(loaded->opacity, c.opacity) << c.text;
    EXPECT_EQ(read_text(path), c.after ? c.after : c.text) << c.text;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"}) << c.text;
  }
}

TEST(LoadSettings, IntegerOpacityAndOtherKeysSurviveLaterSaves) {
  TempDir dir;
  const auto path = dir / "settings.json";
  write_text(path, R"({"opacity": 1, "lumaroHost": {"region": "cn", "n": 2}, "alwaysOnTop": false})");
  auto loaded = load_settings(path, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(read_text(path),
            R"({"opacity": 1, "lumaroHost": {"region": "cn", "n": 2}, "alwaysOnTop": false})");

  loaded->always_on_top = true;
  ASSERT_TRUE(save_settings(path, *loaded).has_value());
  EXPECT_EQ(read_text(path),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": true,\n  \"startMinimised\": false,\n"
            "  \"lumaroHost\": {\n    \"n\": 2,\n    \"region\": \"cn\"\n  }\n}");
  auto again = load_settings(path, {});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *loaded);
}

// A file that exists but does not hold valid settings is moved aside as settings.json.damaged,
// and the defaults take its place.
TEST(LoadSettings, ReplacesUnparsableFileAndKeepsADamagedCopy) {
  auto nested = [](int levels) {
    return R"({"windowBounds": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string text;
    const char* cause;
  } cases[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"  \n",
       "[json.exception.parse_error.101] parse error at line 2, column 1: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"opacity": 0.5,})",
       "[json.exception.parse_error.101] parse error at line 1, column 17: syntax error while "
       "parsing object key - unexpected '}'; expected string literal"},
      {R"({"opacity": 0.5} x)",
       "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while "
       "parsing value - invalid literal; last read: '0.5} x'; expected end of input"},
      {R"({"opacity": 1e400})", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"([{"opacity": 0.5}])", "settings are not a JSON object"},
      {"null", "settings are not a JSON object"},
      {R"("opacity")", "settings are not a JSON object"},
      {R"({"opacity": "0.5"})", "`opacity` is not a number"},
      {R"({"opacity": null})", "`opacity` is not a number"},
      {R"({"alwaysOnTop": "true"})", "`alwaysOnTop` is not true or false"},
      {R"({"startMinimised": null})", "`startMinimised` is not true or false"},
      {R"({"alwaysOnTop": 0})", "`alwaysOnTop` is not true or false"},
      {R"({"opacity": 0.5, "lumaroHost": "cn", "opacity": 0.5})", "duplicate key `opacity`"},
      {R"({"alwaysOnTop": true, "alwaysOnTop": false})", "duplicate key `alwaysOnTop`"},
      {R"({"windowBounds": null, "windowBounds": null})", "duplicate key `windowBounds`"},
      {R"({"startMinimised": true, "x": {"startMinimised": 1}, "startMinimised": true})",
       "duplicate key `startMinimised`"},
      // Bytes that are no UTF-8: a stray continuation byte, an overlong slash, a surrogate, a
      // truncated sequence, a code point above U+10FFFF.
      {"{\"lumaroHost\": \"\x80\"}", "invalid UTF-8"},
      {"{\"k\": \"\xc0\xaf\"}", "invalid UTF-8"},
      {"{\"k\": \"\xed\xa0\x80\"}", "invalid UTF-8"},
      {"{\"opacity\": 0.5}\xe2\x82", "invalid UTF-8"},
      {"{\"k\": \"\xf4\x90\x80\x80\"}", "invalid UTF-8"},
      // Deep enough to overflow the stack when copied, and then some.
      {nested(65), "settings are nested deeper than 64 levels"},
      {nested(20000), "settings are nested deeper than 64 levels"},
      {nested(20000).substr(0, 10000), "settings are nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "settings.json";
    write_text(path, c.text);
    ::testing::internal::CaptureStderr();
    auto loaded = load_settings(path, json_map(R"({"opacity": 1.0})"));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        std::string("[settings] damaged settings file kept as settings.json.damaged: ") + c.cause + "\n")
        << c.text;
    ASSERT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error();
    EXPECT_EQ(*loaded, PersistedSettings{}) << c.text;
    EXPECT_EQ(read_text(path), kPlainDefaults) << c.text;
    EXPECT_EQ(read_text(dir / "settings.json.damaged"), c.text) << c.text;
  }

  // The deepest file still accepted keeps its value.
  TempDir dir;
  write_text(dir / "settings.json", nested(64));
  auto loaded = load_settings(dir / "settings.json", json_map(R"({"opacity": 1.0})"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->window_bounds.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.damaged"));
}

TEST(LoadSettings, NamedKeysInNestedValuesAreNotDuplicates) {
  TempDir dir;
  const auto path = dir / "settings.json";
  const char* text = R"({"opacity":0.5,"windowBounds":{"opacity":1,"opacity":2},"x":[{"opacity":1}]})";
  write_text(path, text);
  auto loaded = load_settings(path, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->window_bounds, Json::parse(R"({"opacity":2})"));
  EXPECT_EQ(read_text(path), text);
}

// Every damaged file is kept, under the first free name of ten, and never over an earlier copy or
// whatever else holds a name. Once all ten are taken the file is still replaced, without a copy.
TEST(LoadSettings, EachDamagedFileIsKeptBesideTheEarlierCopies) {
  TempDir dir;
  const auto path = dir / "settings.json";
  ASSERT_TRUE(make_directories(dir / "settings.json.damaged.2" / "inside").has_value());
  auto load_damaged = [&](const std::string& text) {
    write_text(path, text);
    ::testing::internal::CaptureStderr();
    auto loaded = load_settings(path, {});
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded.has_value()) << text;
    EXPECT_EQ(read_text(path), kPlainDefaults) << text;
    return logged;
  };
  const std::string cause = "settings are not a JSON object";

  EXPECT_EQ(load_damaged("[1]"),
            "[settings] damaged settings file kept as settings.json.damaged: " + cause + "\n");
  EXPECT_EQ(load_damaged("[2]"),
            "[settings] damaged settings file kept as settings.json.damaged.1: " + cause + "\n");
  EXPECT_EQ(load_damaged("[3]"),
            "[settings] damaged settings file kept as settings.json.damaged.3: " + cause + "\n");
  EXPECT_EQ(read_text(dir / "settings.json.damaged"), "[1]");
  EXPECT_EQ(read_text(dir / "settings.json.damaged.1"), "[2]");
  EXPECT_EQ(read_text(dir / "settings.json.damaged.2" / "inside"), "<unreadable: " + kIsAFolder + ">");
  EXPECT_EQ(read_text(dir / "settings.json.damaged.3"), "[3]");

  for (int n = 4; n <= 9; ++n) {
    EXPECT_EQ(load_damaged("[" + std::to_string(n) + "]"),
              "[settings] damaged settings file kept as settings.json.damaged." + std::to_string(n) + ": " +
                  cause + "\n");
  }
  EXPECT_EQ(load_damaged("[10]"),
            "[settings] damaged settings file replaced without a copy (settings.json.damaged to "
            "settings.json.damaged.9 are taken): " +
                cause + "\n");
  EXPECT_EQ(read_text(dir / "settings.json.damaged"), "[1]");
  EXPECT_EQ(read_text(dir / "settings.json.damaged.9"), "[9]");
  EXPECT_EQ(names_in(dir.path()).size(), 11u);
}

// An existing file that cannot be read is an error, and nothing is written or moved.
TEST(LoadSettings, UnreadableFileFailsAndWritesNothing) {
  TempDir dir;
  const auto path = dir / "settings.json";
  ASSERT_TRUE(make_directories(path).has_value());
  auto loaded = load_settings(path, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "read settings: " + kIsAFolder);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(LoadSettings, FailedSaveOnTheDefaultsPathIsTheError) {
  TempDir dir;
  write_text(dir / "file", "x");
  auto loaded = load_settings(dir / "file" / "settings.json", {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "mkdir: " + kNotAFolder);
}

TEST(LoadSettings, FailedRepairSaveIsIgnored) {
  TempDir dir;
  const auto path = dir / "settings.json";
  write_text(path, R"({"opacity":0.2})");
  // A folder where the temporary file would go makes the save fail.
  const auto tmp = dir / ("settings.json.tmp." + std::to_string(testing::current_process_id()));
  ASSERT_TRUE(make_directories(tmp).has_value());
  auto loaded = load_settings(path, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->opacity, 0.35);
  EXPECT_EQ(read_text(path), R"({"opacity":0.2})");
}

TEST(SaveSettings, ReplacesTheFileWholeAndOwnerOnly) {
  TempDir dir;
  const auto path = dir / "settings.json";
  write_text(path, std::string(4096, ' ') + "{}");
  expect_mode(path, 0644);
  ASSERT_TRUE(save_settings(path, make(0.5)).has_value());
  EXPECT_EQ(read_text(path),
            "{\n  \"opacity\": 0.5,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false\n}");
  expect_mode(path, 0600);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SaveSettings, ReportsWhyItFailed) {
  TempDir dir;
  const auto path = dir / "settings.json";
  const auto tmp = dir / ("settings.json.tmp." + std::to_string(testing::current_process_id()));
  ASSERT_TRUE(make_directories(tmp).has_value());
  auto saved = save_settings(path, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "write tmp: " + testing::kFolderInTheWay);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace lumaro
