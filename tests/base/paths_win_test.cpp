#include "base/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "base/wide.h"

namespace lumaro {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// %APPDATA% when it names a folder, else the RoamingAppData known folder (in a wine prefix:
// C:\users\<user>\AppData\Roaming).
TEST(AppDataDir, AppDataThenTheRoamingKnownFolder) {
  const auto known = app_data_dir("app.id", env_of({}));
  ASSERT_TRUE(known) << known.error();
  EXPECT_TRUE(known->is_absolute());
  EXPECT_TRUE(path_utf8(*known).ends_with("\\AppData\\Roaming\\app.id")) << path_utf8(*known);
  EXPECT_TRUE(std::filesystem::is_directory(known->parent_path()));

  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: the known folder's
  } cases[] = {
      {{{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}}, "C:\\Users\\u\\AppData\\Roaming\\app.id"},
      {{{"APPDATA", "C:\\Users\\Zo\u00eb\\AppData\\Roaming"}},
       "C:\\Users\\Zo\u00eb\\AppData\\Roaming\\app.id"},
      {{{"APPDATA", "relative\\folder"}}, ""},
      {{{"APPDATA", ""}, {"USERPROFILE", "C:\\Users\\u"}}, ""},
  };
  for (const auto& c : cases) {
    auto dir = app_data_dir("app.id", env_of(c.env));
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(path_utf8(*dir), c.expected.empty() ? path_utf8(*known) : c.expected);
    EXPECT_EQ(settings_dir(dir), *dir);
  }
}

// The known folder, which follows the user's move of it, before the profile's default place.
TEST(DownloadsDir, TheKnownFolderWins) {
  const auto known = downloads_dir(env_of({}));
  EXPECT_TRUE(known.is_absolute());
  EXPECT_EQ(path_utf8(known.filename()), "Downloads");
  EXPECT_EQ(downloads_dir(env_of({{"USERPROFILE", "C:\\Users\\elsewhere"}})), known);
}

// The process's environment is read as UTF-16, not in the ANSI code page.
TEST(ProcessEnv, ReadsNonAsciiValuesAsUtf8) {
  ASSERT_EQ(::_wputenv(L"LUMARO_TEST_FOLDER=C:\\Users\\Zo\u00eb\\\u65e5\u672c"), 0);
  EXPECT_EQ(process_env()("LUMARO_TEST_FOLDER"), "C:\\Users\\Zo\u00eb\\\u65e5\u672c");
  EXPECT_EQ(process_env()("LUMARO_TEST_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace lumaro
