#include "base/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppDataDir, XdgDataHomeThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // empty: error
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/app.id"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto dir = app_data_dir("app.id", env_of(c.env));
    if (c.expected.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), "no HOME directory");
      EXPECT_EQ(settings_dir(app_data_dir("app.id", env_of(c.env))), std::filesystem::current_path());
    } else {
      EXPECT_EQ(dir.value(), c.expected);
    }
  }
}

TEST(DownloadsDir, UserDirsFileThenHomeThenCurrentFolder) {
  testing::TempDir home;
  auto config = home / ".config";
  ASSERT_TRUE(make_directories(config));
  auto env = env_of({{"HOME", home.path().string()}});

  EXPECT_EQ(downloads_dir(env), home / "Downloads");

  struct Case {
    std::string file;
    std::filesystem::path expected;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home / "Fetched"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", home / "Downloads"},  // switched off
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=unquoted\n", home / "Downloads"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(config / "user-dirs.dirs", c.file, 0600, Flush::no));
    EXPECT_EQ(downloads_dir(env), c.expected) << c.file;
  }
  // The engine takes only absolute destinations: without HOME, or with a relative one, the folder
  // lies under the current one.
  EXPECT_EQ(downloads_dir(env_of({})), std::filesystem::current_path() / "Downloads");
  EXPECT_EQ(downloads_dir(env_of({{"HOME", "me"}})), std::filesystem::current_path() / "me" / "Downloads");
}

}  // namespace
}  // namespace lumaro
