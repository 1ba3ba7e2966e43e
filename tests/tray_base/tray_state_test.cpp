#include "tray_base/tray_state.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "tests/support/latch.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::TempDir;
using HookUse = TrayBaseState::HookUse;

// A limit no test run reaches. A call given it returns only when the hook has finished (so the
// hook's writes are seen after it), or without waiting at all; a call that waited for something
// that never comes hangs until the test runner's time-out instead of passing by luck.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24);

std::shared_ptr<TrayBaseState> make_state(const TempDir& dir) {
  auto state = init_tray_state(TrayBaseConfig{}, dir.path());
  if (!state) throw std::runtime_error(state.error());
  return *state;
}

TEST(InitTrayState, CreatesTheFolderLoadsTheFileAndCopiesTheConfig) {
  TempDir dir;
  TrayBaseConfig config;
  config.app_name = "Lumaro Calendar";
  config.settings_file_name = "prefs.json";
  config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  config.main_window_label = "calendar";
  config.defaults = {{"opacity", 1.0}, {"startMinimised", true}};
  config.include_hide_item = false;
  config.include_always_on_top_item = false;
  config.show_on_start = false;

  const auto folder = dir / "data" / "app";
  auto state = init_tray_state(config, folder);
  ASSERT_TRUE(state.has_value()) << state.error();
  const TrayBaseState& s = **state;
  EXPECT_EQ(s.app_name, "Lumaro Calendar");
  EXPECT_EQ(s.settings_path, folder / "prefs.json");
  EXPECT_EQ(s.main_window_label, "calendar");
  EXPECT_FALSE(s.include_hide_item);
  EXPECT_FALSE(s.include_always_on_top_item);
  EXPECT_FALSE(s.show_on_start);
  EXPECT_EQ((*state)->extra_items(), config.extra_items);
  EXPECT_TRUE((*state)->settings_snapshot().start_minimised);

  testing::expect_mode(folder, 0700);
  EXPECT_EQ(read_file(folder / "prefs.json").value_or(""),
            "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": true\n}");
}

TEST(InitTrayState, ExistingFileWinsOverDefaultsAndChangesAreShared) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "settings.json", R"({"alwaysOnTop":true,"lumaroHost":"cn"})", 0600, Flush::no)
                  .has_value());
  TrayBaseConfig config;
  config.defaults = {{"alwaysOnTop", false}};
  auto state = init_tray_state(config, dir.path());
  ASSERT_TRUE(state.has_value()) << state.error();
  auto settings = (*state)->settings_snapshot();
  EXPECT_TRUE(settings.always_on_top);
  EXPECT_EQ(settings.extra.at("lumaroHost"), "cn");

  bool was = (*state)->with_settings(
      [](PersistedSettings& live) { return std::exchange(live.always_on_top, false); });
  EXPECT_TRUE(was);
  EXPECT_FALSE((*state)->settings_snapshot().always_on_top);
}

TEST(InitTrayState, FailsWithTheLoadError) {
  struct Case {
    const char* name;
    const char* file_name;
    std::string error;
  } cases[] = {
      {"settings path is a folder", "taken", "read settings: " + testing::kIsAFolder},
      {"folder under a file", "file/settings.json", "mkdir: " + testing::kNotAFolder},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(make_directories(dir / "taken").has_value());
    ASSERT_TRUE(write_file(dir / "file", "x", 0600, Flush::no).has_value());
    TrayBaseConfig config;
    config.settings_file_name = c.file_name;
    auto state = init_tray_state(config, dir.path());
    ASSERT_FALSE(state.has_value()) << c.name;
    EXPECT_EQ(state.error(), c.error) << c.name;
  }
}

TEST(BeforeQuitHook, WithoutAHookReturnsAtOnceEvenWhileAnEarlierHookStillRuns) {
  TempDir dir;
  auto state = make_state(dir);
  // With no hook there is nothing to start and nothing to wait for: no thread is asked for, and
  // with a limit no run reaches, a call that waited anyway would never return.
  auto spawned = std::make_shared<int>(0);
  const SpawnFn count = [spawned](const std::string&, std::function<void()>) {
    ++*spawned;
    return ok();
  };
  run_before_quit_hook(*state, HookUse::take, kNoLimit, count);
  run_before_quit_hook(*state, HookUse::share, kNoLimit, count);
  state->set_before_quit_hook(BeforeQuitHook{});
  run_before_quit_hook(*state, HookUse::share, kNoLimit, count);
  EXPECT_EQ(*spawned, 0);

  // A first Quit took the hook and left its run blocked when the limit passed: later calls find no
  // hook and must not wait for that run. The hook is let go only once they have returned, so a call
  // that waited for it would never return.
  auto release = std::make_shared<testing::Latch>(1);
  auto finished = std::make_shared<testing::Latch>(1);
  state->set_before_quit_hook([release, finished] {
    release->wait();
    finished->count_down();
  });
  run_before_quit_hook(*state, HookUse::take, std::chrono::milliseconds(0));
  ASSERT_EQ(state->before_quit_hook(HookUse::share), nullptr);
  run_before_quit_hook(*state, HookUse::take, kNoLimit);
  run_before_quit_hook(*state, HookUse::share, kNoLimit);
  release->count_down();
  finished->wait();
}

TEST(BeforeQuitHook, TakeRunsItOnceShareKeepsItRegistered) {
  struct Case {
    HookUse use;
    int runs_after_three_calls;
  } cases[] = {
      {HookUse::take, 1},
      {HookUse::share, 3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto state = make_state(dir);
    auto runs = std::make_shared<std::atomic<int>>(0);
    state->set_before_quit_hook([runs] { ++*runs; });
    for (int i = 0; i < 3; ++i) run_before_quit_hook(*state, c.use, kNoLimit);
    // Each call waits for the hook to finish, so the count is final here.
    EXPECT_EQ(runs->load(), c.runs_after_three_calls) << static_cast<int>(c.use);
    EXPECT_EQ(state->before_quit_hook(HookUse::share) != nullptr, c.use == HookUse::share)
        << static_cast<int>(c.use);
  }
}

TEST(BeforeQuitHook, RunsOnAThreadNamedBeforeQuit) {
  TempDir dir;
  auto state = make_state(dir);
  auto name = std::make_shared<std::string>();
  state->set_before_quit_hook([name] { *name = testing::current_thread_name(); });
  run_before_quit_hook(*state, HookUse::take, kNoLimit);
  EXPECT_EQ(*name, "before-quit");
}

TEST(BeforeQuitHook, SlowHookIsLeftRunningWhenTheLimitPasses) {
  TempDir dir;
  auto state = make_state(dir);
  auto release = std::make_shared<testing::Latch>(1);
  auto finished = std::make_shared<testing::Latch>(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  state->set_before_quit_hook([release, finished, done] {
    release->wait();
    done->store(true);
    finished->count_down();
  });
  run_before_quit_hook(*state, HookUse::share, std::chrono::milliseconds(50));
  // The caller got its answer while the hook is still blocked.
  EXPECT_FALSE(done->load());
  release->count_down();
  finished->wait();
  EXPECT_TRUE(done->load());
}

TEST(BeforeQuitHook, ThrowingHookDoesNotStopTheQuit) {
  TempDir dir;
  auto state = make_state(dir);
  state->set_before_quit_hook([] { throw std::runtime_error("cookie save broke"); });
  run_before_quit_hook(*state, HookUse::take);
  EXPECT_EQ(state->before_quit_hook(HookUse::share), nullptr);
}

TEST(BeforeQuitHook, SettingAHookReleasesTheEarlierOne) {
  TempDir dir;
  auto state = make_state(dir);
  auto first_capture = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first_capture;
  auto first_ran = std::make_shared<bool>(false);
  state->set_before_quit_hook([capture = std::move(first_capture), first_ran] { *first_ran = true; });
  auto second_ran = std::make_shared<bool>(false);
  state->set_before_quit_hook([second_ran] { *second_ran = true; });
  EXPECT_TRUE(watch.expired());
  run_before_quit_hook(*state, HookUse::take, kNoLimit);
  EXPECT_FALSE(*first_ran);
  EXPECT_TRUE(*second_ran);
}

// The saves asked for from the tray are written by the state's own thread: the call returns
// while the settings are locked elsewhere (a save made on the calling thread would wait there for
// ever), and once flushed the file holds the latest settings, byte for byte, however many saves
// came and whatever other parts saved themselves meanwhile.
TEST(SettingsWriter, SavesOffTheCallingThreadAndTheLatestWins) {
  TempDir dir;
  auto state = make_state(dir);
  auto locked = std::make_shared<testing::Latch>(1);
  auto release = std::make_shared<testing::Latch>(1);
  std::jthread holder([&] {
    state->with_settings([&](PersistedSettings& settings) {
      settings.start_minimised = true;
      locked->count_down();
      release->wait();
    });
  });
  locked->wait();
  state->save_settings_soon();
  release->count_down();
  holder.join();

  // Other parts save the settings themselves under the lock, at the same time.
  std::jthread other([&] {
    for (int i = 0; i < 50; ++i) {
      state->with_settings([&](PersistedSettings& settings) {
        settings.extra["other"] = i;
        ASSERT_TRUE(save_settings(state->settings_path, settings));
      });
    }
  });
  for (int i = 0; i < 50; ++i) {
    state->with_settings(
        [](PersistedSettings& settings) { settings.always_on_top = !settings.always_on_top; });
    state->save_settings_soon();
  }
  other.join();
  state->flush_settings();
  const PersistedSettings latest = state->settings_snapshot();
  EXPECT_TRUE(latest.start_minimised);
  EXPECT_EQ(latest.extra.at("other"), 49);
  EXPECT_EQ(read_file(state->settings_path).value_or(""), serialise_settings(latest));
}

// The last change is written even when the state goes right after it, and the quit path waits for
// it before the hook runs.
TEST(SettingsWriter, TheLastSaveIsWrittenBeforeTheStateGoesOrTheHookRuns) {
  TempDir dir;
  auto state = make_state(dir);
  const auto path = state->settings_path;
  state->with_settings([](PersistedSettings& settings) { settings.always_on_top = true; });
  state->save_settings_soon();
  const std::string expected = serialise_settings(state->settings_snapshot());
  state.reset();
  EXPECT_EQ(read_file(path).value_or(""), expected);

  state = make_state(dir);
  auto seen = std::make_shared<std::string>();
  state->set_before_quit_hook([seen, path] { *seen = read_file(path).value_or(""); });
  state->with_settings([](PersistedSettings& settings) { settings.start_minimised = true; });
  state->save_settings_soon();
  run_before_quit_hook(*state, HookUse::take, kNoLimit);
  EXPECT_EQ(*seen, serialise_settings(state->settings_snapshot()));
}

// A save that fails is logged and leaves the settings in memory; the next one that can be written
// is.
TEST(SettingsWriter, AFailedSaveKeepsTheSettingsAndTheNextOneIsWritten) {
  TempDir dir;
  auto state = make_state(dir);
  std::filesystem::remove(state->settings_path);
  ASSERT_TRUE(make_directories(state->settings_path));  // a folder where the file should be
  state->with_settings([](PersistedSettings& settings) { settings.always_on_top = true; });
  state->save_settings_soon();
  state->flush_settings();
  EXPECT_TRUE(state->settings_snapshot().always_on_top);
  std::filesystem::remove(state->settings_path);
  state->save_settings_soon();
  state->flush_settings();
  EXPECT_EQ(read_file(state->settings_path).value_or(""), serialise_settings(state->settings_snapshot()));
}

}  // namespace
}  // namespace lumaro
