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

// The RoamingAppData known folder (in a wine prefix: C:\users\<user>\AppData\Roaming), whatever
// %APPDATA% says: the process's own environment may point elsewhere, and so may the one passed in.
TEST(AppDataDir, TheRoamingKnownFolderBeforeAppData) {
  const auto known = app_data_dir("app.id", env_of({}));
  ASSERT_TRUE(known) << known.error();
  EXPECT_TRUE(known->is_absolute());
  EXPECT_TRUE(path_utf8(*known).ends_with("\\AppData\\Roaming\\app.id")) << path_utf8(*known);
  EXPECT_TRUE(std::filesystem::is_directory(known->parent_path()));

  const std::filesystem::path elsewhere = std::filesystem::temp_directory_path() / L"elsewhere";
  ASSERT_EQ(::_wputenv_s(L"APPDATA", elsewhere.c_str()), 0);
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"APPDATA", path_utf8(elsewhere)}},
      {{"APPDATA", "C:\\Users\\Zo\u00eb\\AppData\\Roaming"}},
      {{"APPDATA", "relative\\folder"}},
      {{"APPDATA", ""}, {"USERPROFILE", "C:\\Users\\u"}},
  };
  for (const auto& env : cases) {
    auto dir = app_data_dir("app.id", env_of(env));
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, *known) << (env.contains("APPDATA") ? env.at("APPDATA") : "(no APPDATA)");
    EXPECT_EQ(settings_dir(dir), *dir);
  }
  auto from_process = app_data_dir("app.id", process_env());
  ASSERT_TRUE(from_process) << from_process.error();
  EXPECT_EQ(*from_process, *known);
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
