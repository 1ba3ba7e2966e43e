// The tray subsystem's shared state: configuration copies, the live settings behind one mutex,
// the host's extra menu items, the before-quit hook, and the process-wide quit flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tray_base/settings.h"

namespace lumaro {

struct ExtraMenuItem {
  std::string id;  // the menu id is "extra:" + id
  std::string label;
  friend bool operator==(const ExtraMenuItem&, const ExtraMenuItem&) = default;
};

// What the host hands to the tray subsystem. Defaults are those of a plain tray application.
struct TrayBaseConfig {
  std::string app_name = "App";
  std::string settings_file_name = "settings.json";
  std::vector<ExtraMenuItem> extra_items;
  std::string main_window_label = "main";
  std::map<std::string, Json> defaults;  // used only when there is no valid settings file
  bool include_hide_item = true;
  bool include_always_on_top_item = true;
  bool show_on_start = true;
};

using BeforeQuitHook = std::function<void()>;

class TrayBaseState {
 public:
  TrayBaseState(const TrayBaseConfig& config, std::filesystem::path settings_path,
                PersistedSettings settings);
  // Writes a save still waiting, then ends the settings writer.
  ~TrayBaseState();
  TrayBaseState(const TrayBaseState&) = delete;
  TrayBaseState& operator=(const TrayBaseState&) = delete;

  const std::string app_name;
  const std::filesystem::path settings_path;
  const std::string main_window_label;
  const bool include_hide_item;
  const bool include_always_on_top_item;
  const bool show_on_start;

  // Runs `fn` with the live settings while holding the settings mutex, and returns its result.
  // The mutex is not recursive: `fn` must not build menus, touch windows or call back in here.
  template <class Fn>
  decltype(auto) with_settings(Fn&& fn) {
    std::lock_guard lock(settings_mutex_);
    return std::forward<Fn>(fn)(settings_);
  }

  // A copy of the live settings, taken under the mutex.
  PersistedSettings settings_snapshot();

  // Saves the live settings to settings_path on the state's own thread ("settings-writer") and
  // returns at once: a save flushes the file to the disk, which can take long enough on Windows to
  // stall the tray's menu. Saves are written in the order asked for; when several wait, only the
  // latest settings are written. Call it after with_settings has returned, not inside it. A failed
  // save is logged as "[settings] save: {cause}" and the settings in memory stay as they are.
  void save_settings_soon();
  // Returns once every save asked for before the call is written (or has failed).
  void flush_settings();

  std::vector<ExtraMenuItem> extra_items();

  // Stores the host's hook, replacing (and releasing) any earlier one.
  void set_before_quit_hook(BeforeQuitHook hook);

  enum class HookUse { take, share };
  // take: the hook is removed and runs at most once more (Quit); share: it stays registered
  // (the updater, whose install may fail and leave the application running).
  std::shared_ptr<BeforeQuitHook> before_quit_hook(HookUse use);

 private:
  std::mutex settings_mutex_;
  PersistedSettings settings_;
  std::mutex extra_items_mutex_;
  std::vector<ExtraMenuItem> extra_items_;
  std::mutex hook_mutex_;
  std::shared_ptr<BeforeQuitHook> hook_;

  // The settings writer: saves asked for and written, counted; the thread starts with the first.
  void run_writer();
  void write_latest_settings();
  std::mutex writer_mutex_;
  std::condition_variable writer_wake_;
  uint64_t saves_asked_ = 0;
  uint64_t saves_done_ = 0;
  bool writer_ending_ = false;
  std::thread writer_;
};

// Resolves nothing itself: the caller passes the settings folder (see settings_dir in
// base/paths.h). Creates the folder (a failure is left for the save to report), loads the file
// with the configuration's defaults and builds the state. Fails with load_settings' error.
Result<std::shared_ptr<TrayBaseState>> init_tray_state(const TrayBaseConfig& config,
                                                       const std::filesystem::path& settings_folder);

// Waits for the settings saves asked for so far, then runs the before-quit hook on a thread named
// "before-quit" and waits for it at most `limit`.
// A hook still running after that goes on by itself. Returns at once when there is no hook.
// `spawn` starts the thread (the application's owned workers); without it the thread is detached.
inline constexpr std::chrono::milliseconds kBeforeQuitLimit{5000};
using SpawnFn = std::function<Status(const std::string& name, std::function<void()> work)>;
void run_before_quit_hook(TrayBaseState& state, TrayBaseState::HookUse use,
                          std::chrono::milliseconds limit = kBeforeQuitLimit, const SpawnFn& spawn = {});

// Set while the application is on its way out through one of its own paths: the tray's Quit,
// the exit sequence, or an update install that is about to replace the program. While it is set,
// exit requests go through at once. Shared by the close handler, the exit interception, the cookie
// poll and the updater.
class QuitFlag {
 public:
  // Quitting, or installing an update.
  bool is_set() const { return quitting_.load() || installing_.load(); }
  // Quitting for good: the main window really closes and the cookie poll ends.
  bool quitting() const { return quitting_.load(); }
  // The quit paths. Returns the previous value.
  bool exchange(bool value) { return quitting_.exchange(value); }

  // An update install may fail and leave the application running exactly as before, so it marks
  // itself apart: exits go through, but a close still hides the window and the poll only pauses.
  void begin_install() { installing_.store(true); }
  void end_install() { installing_.store(false); }

 private:
  std::atomic<bool> quitting_{false};
  std::atomic<bool> installing_{false};
};

}  // namespace lumaro
