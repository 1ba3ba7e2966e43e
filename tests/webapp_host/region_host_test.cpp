/*
 * Follows the choice between the two regional hosts through its life: it is read or hinted at
 * start, switched when the user lands on the other region, cleared, and kept in memory when the
 * file cannot be written. Hosts pass through canonical_region_host(), which yields the www form or
 * nothing, and that form is what gets stored and put into the base URL. The fixture holds a tray
 * state over a settings file in a temporary folder. Many tests delete that file before a call, so
 * its reappearance or absence shows whether the call saved.
 */
#include "webapp_host/region_host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"
#include "webapp_host/provider_hosts.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using testing::url;

TEST(CanonicalRegionHost, ServiceDomainsAndTheirWwwFormsOnly) {
  const Provider provider = testing::test_provider();
  struct Case {
    const char* host;
    std::optional<std::string> expected;
  } cases[] = {
      {"tandor.com", "www.tandor.com"},
      {"www.tandor.com", "www.tandor.com"},
      {"..WWW.Tandor.COM", "www.tandor.com"},
      {".tandor.com", "www.tandor.com"},
      {"tandor.com.cn", "www.tandor.com.cn"},
      {"WWW.TANDOR.COM.CN", "www.tandor.com.cn"},
      {"calendar.tandor.com", std::nullopt},
      {"www.www.tandor.com", std::nullopt},
      {"signin.tandorid.com.cn", std::nullopt},
      {"tandorid.com", std::nullopt},
      {"tandor.com.evil.test", std::nullopt},
      {"tandor.com.", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_region_host(provider, c.host), c.expected) << '`' << c.host << '`';
  }
}

// A tray state over a settings file in a temporary folder, as setup builds it.
class RegionHost : public ::testing::Test {
 protected:
  void SetUp() override { make_state(PersistedSettings{}); }

  // The settings start out in memory alone; building the state does not write the file. A file
  // found later was therefore saved by the code under test.
  void make_state(PersistedSettings settings, fs::path path = {}) {
    if (path.empty()) path = temp_ / "settings.json";
    state_ =
        std::make_unique<TrayBaseState>(webapp_tray_config("Lumaro Calendar"), path, std::move(settings));
  }

  static PersistedSettings with_stored_host(Json value) {
    PersistedSettings settings;
    settings.extra["lumaroHost"] = std::move(value);
    // An unrelated key, so that tests can check that saving keeps what else the settings hold.
    settings.extra["other"] = 7;
    return settings;
  }

  // The "lumaroHost" value in the file, or null when the file or the key is missing.
  Json stored_in_file() const {
    // Text that does not parse gives null too, so tests that must tell a missing file from a
    // missing key also ask file_exists().
    auto text = read_file(state_->settings_path);
    if (!text) return nullptr;
    auto json = parse_json_strict(*text);
    if (!json || !json->contains("lumaroHost")) return nullptr;
    return (*json)["lumaroHost"];
  }

  bool file_exists() const { return fs::exists(state_->settings_path); }

  Json stored_in_memory() {
    // The explicit return type makes both branches a Json and copies the value inside the
    // callback, so nothing refers to the settings after with_settings() returns.
    return state_->with_settings([](const PersistedSettings& settings) -> Json {
      auto it = settings.extra.find("lumaroHost");
      return it == settings.extra.end() ? Json(nullptr) : it->second;
    });
  }

  const Provider provider_ = testing::test_provider();
  testing::TempDir temp_;
  // Declared after temp_, so it is destroyed first, while the temporary folder object still
  // exists.
  std::unique_ptr<TrayBaseState> state_;
  const Url start_ = url("https://www.tandor.com/calendar");
};

TEST_F(RegionHost, StartUpChoice) {
  struct Case {
    const char* name;
    std::optional<Json> stored;  // nothing: no key at all
    std::optional<std::string> hint;
    const char* expected_url;
    Json expected_in_file;  // null: the file is not written
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, "https://www.tandor.com/calendar", nullptr},
      {"global stored", "www.tandor.com", std::nullopt, "https://www.tandor.com/calendar", nullptr},
      {"china stored", "www.tandor.com.cn", std::nullopt, "https://www.tandor.com.cn/calendar", nullptr},
      {"china stored without www", "tandor.com.cn", std::nullopt, "https://www.tandor.com.cn/calendar",
       "www.tandor.com.cn"},
      {"global stored in another case", "..WWW.Tandor.com", std::nullopt, "https://www.tandor.com/calendar",
       "www.tandor.com"},
      {"hint wins over stored global", "www.tandor.com", "www.tandor.com.cn",
       "https://www.tandor.com.cn/calendar", "www.tandor.com.cn"},
      {"hint with nothing stored", std::nullopt, "www.tandor.com.cn", "https://www.tandor.com.cn/calendar",
       "www.tandor.com.cn"},
      {"unknown hint falls back to stored", "www.tandor.com.cn", "example.com",
       "https://www.tandor.com.cn/calendar", nullptr},
      {"non-string stored", 42, std::nullopt, "https://www.tandor.com/calendar", nullptr},
      {"null stored", nullptr, std::nullopt, "https://www.tandor.com/calendar", nullptr},
      {"unknown host stored", "calendar.tandor.com.cn", std::nullopt, "https://www.tandor.com/calendar",
       nullptr},
  };
  for (const auto& c : cases) {
    // The cases share one path, so a file left by the previous case would look like a write by
    // this one.
    fs::remove(temp_ / "settings.json");
    make_state(c.stored ? with_stored_host(*c.stored) : PersistedSettings{});
    EXPECT_EQ(choose_start_url(provider_, state_.get(), start_, c.hint).text(), c.expected_url) << c.name;
    EXPECT_EQ(stored_in_file(), c.expected_in_file) << c.name;
    // Memory is compared just where a write is expected; elsewhere it still holds the case's own
    // stored value, such as 42.
    if (!c.expected_in_file.is_null()) {
      EXPECT_EQ(stored_in_memory(), c.expected_in_file) << c.name;
    }
  }
}

// Without a tray state there is no preference to read or save, but a hint still selects the
// region.
TEST_F(RegionHost, StartUpChoiceWithoutTrayState) {
  EXPECT_EQ(choose_start_url(provider_, nullptr, start_, std::nullopt), start_);
  EXPECT_EQ(choose_start_url(provider_, nullptr, start_, "www.tandor.com.cn").text(),
            "https://www.tandor.com.cn/calendar");
}

TEST_F(RegionHost, StoredPreferenceIsRewrittenOnlyOnce) {
  make_state(with_stored_host("tandor.com.cn"));
  choose_start_url(provider_, state_.get(), start_, std::nullopt);
  EXPECT_EQ(stored_in_file(), "www.tandor.com.cn");
  // The file keeps the other keys beside the preference.
  EXPECT_EQ(parse_json_strict(read_file(state_->settings_path).value()).value()["other"], 7);
  // The first call also put the canonical host into memory, so the second finds nothing to correct
  // and the file stays absent.
  fs::remove(state_->settings_path);
  choose_start_url(provider_, state_.get(), start_, std::nullopt);
  EXPECT_FALSE(file_exists());
}

TEST_F(RegionHost, SwitchFollowsTheUserToTheOtherRegion) {
  BaseUrl base(url("https://www.tandor.com/calendar?view=week"));
  // Only the host of the base URL is replaced; the path and the view=week query stay.
  switch_region_host(state_.get(), provider_, base, ".WWW.Tandor.COM.cn");
  EXPECT_EQ(base.get().text(), "https://www.tandor.com.cn/calendar?view=week");
  EXPECT_EQ(stored_in_file(), "www.tandor.com.cn");

  // Further pages of the same region neither write the file nor change the base URL.
  fs::remove(state_->settings_path);
  for (const char* host : {"www.tandor.com.cn", "tandor.com.cn", "WWW.TANDOR.COM.CN"}) {
    // These spellings all reduce to the host already stored and in use, so there is nothing to
    // save.
    switch_region_host(state_.get(), provider_, base, host);
  }
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(base.get().text(), "https://www.tandor.com.cn/calendar?view=week");

  // Sign-in pages and other hosts change nothing.
  for (const char* host :
       {"signin.tandorid.com", "auth.tandorid.com.cn", "calendar.tandor.com", "example.com", ""}) {
    switch_region_host(state_.get(), provider_, base, host);
  }
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(stored_in_memory(), "www.tandor.com.cn");
  EXPECT_EQ(base.get().text(), "https://www.tandor.com.cn/calendar?view=week");

  // Switching back works from the bare domain too, since the host is made canonical before it is
  // stored or applied.
  switch_region_host(state_.get(), provider_, base, "tandor.com");
  EXPECT_EQ(base.get().text(), "https://www.tandor.com/calendar?view=week");
  EXPECT_EQ(stored_in_file(), "www.tandor.com");
}

// The base URL and the stored preference are separate effects: a null state drops the saving and
// nothing else.
TEST_F(RegionHost, SwitchWithoutTrayStateStillMovesTheBaseUrl) {
  BaseUrl base(url("https://www.tandor.com/calendar"));
  switch_region_host(nullptr, provider_, base, "tandor.com.cn");
  EXPECT_EQ(base.get().text(), "https://www.tandor.com.cn/calendar");
  EXPECT_FALSE(file_exists());
}

TEST_F(RegionHost, ClearRemovesThePreferenceAndWritesOnlyWhenThereWasOne) {
  make_state(with_stored_host("www.tandor.com.cn"));
  clear_host_preference(state_.get());
  EXPECT_EQ(stored_in_memory(), nullptr);
  // Clearing saves the settings without the key instead of deleting the file, which is why the
  // file must exist while its lumaroHost reads as null.
  ASSERT_TRUE(file_exists());
  EXPECT_EQ(stored_in_file(), nullptr);
  EXPECT_EQ(parse_json_strict(read_file(state_->settings_path).value()).value()["other"], 7);

  fs::remove(state_->settings_path);
  // The key is already gone from memory, so this call has nothing to remove and does not save.
  clear_host_preference(state_.get());
  EXPECT_FALSE(file_exists());
  clear_host_preference(nullptr);
  // The next start uses the start address again.
  EXPECT_EQ(choose_start_url(provider_, state_.get(), start_, std::nullopt), start_);
}

TEST_F(RegionHost, SaveFailuresAreLoggedAndTheMemoryKeepsTheChange) {
  // A settings path below a regular file cannot be written.
  std::ofstream(temp_ / "blocker") << "x";
  const fs::path path = temp_ / "blocker" / "settings.json";
  make_state(PersistedSettings{}, path);
  PersistedSettings expected_settings;
  expected_settings.extra["lumaroHost"] = "www.tandor.com.cn";
  // Takes the expected message from a real failing save to the same path, so the test does not
  // depend on the platform's wording of the error.
  const std::string save_error = save_settings(path, expected_settings).error();

  ::testing::internal::CaptureStderr();
  save_host_preference(state_.get(), provider_, "tandor.com.cn");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[lumaro] save host preference: " + save_error + "\n");
  // The change is made in memory although the save failed, so the running program keeps the chosen
  // region.
  EXPECT_EQ(stored_in_memory(), "www.tandor.com.cn");

  ::testing::internal::CaptureStderr();
  clear_host_preference(state_.get());
  // Clearing fails on the same path under its own log prefix, and the key still disappears from
  // memory.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[lumaro] clear host preference: " + save_settings(path, PersistedSettings{}).error() + "\n");
  EXPECT_EQ(stored_in_memory(), nullptr);
}

}  // namespace
}  // namespace lumaro
