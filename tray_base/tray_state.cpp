#include "tray_base/tray_state.h"

#include <utility>

#include "base/fs.h"
#include "base/one_shot.h"
#include "base/threads.h"

namespace lumaro {

TrayBaseState::TrayBaseState(const TrayBaseConfig& config, std::filesystem::path settings_path,
                             PersistedSettings settings)
    : app_name(config.app_name),
      settings_path(std::move(settings_path)),
      main_window_label(config.main_window_label),
      include_hide_item(config.include_hide_item),
      include_always_on_top_item(config.include_always_on_top_item),
      show_on_start(config.show_on_start),
      settings_(std::move(settings)),
      extra_items_(config.extra_items) {}

PersistedSettings TrayBaseState::settings_snapshot() {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::vector<ExtraMenuItem> TrayBaseState::extra_items() {
  std::lock_guard lock(extra_items_mutex_);
  return extra_items_;
}

void TrayBaseState::set_before_quit_hook(BeforeQuitHook hook) {
  auto stored = hook ? std::make_shared<BeforeQuitHook>(std::move(hook)) : nullptr;
  std::shared_ptr<BeforeQuitHook> previous;
  {
    std::lock_guard lock(hook_mutex_);
    previous = std::exchange(hook_, std::move(stored));
  }
  // `previous` is released here, outside the lock, in case its captures do real work on release.
}

std::shared_ptr<BeforeQuitHook> TrayBaseState::before_quit_hook(HookUse use) {
  std::lock_guard lock(hook_mutex_);
  if (use == HookUse::take) return std::exchange(hook_, nullptr);
  return hook_;
}

Result<std::shared_ptr<TrayBaseState>> init_tray_state(const TrayBaseConfig& config,
                                                       const std::filesystem::path& settings_folder) {
  // A folder that cannot be created shows up as the save's error just below.
  (void)make_directories(settings_folder);
  std::filesystem::path settings_path = settings_folder / config.settings_file_name;
  auto settings = load_settings(settings_path, config.defaults);
  if (!settings) return std::unexpected(settings.error());
  return std::make_shared<TrayBaseState>(config, std::move(settings_path), std::move(*settings));
}

void run_before_quit_hook(TrayBaseState& state, TrayBaseState::HookUse use, std::chrono::milliseconds limit,
                          const SpawnFn& spawn) {
  std::shared_ptr<BeforeQuitHook> hook = state.before_quit_hook(use);
  if (!hook || !*hook) return;
  OneShot<bool> finished;
  auto run = [hook, done = finished.sender()] {
    // A failing hook must not take the quit path down with it.
    try {
      (*hook)();
    } catch (...) {
    }
    done.send(true);
  };
  if (spawn) {
    if (!spawn("before-quit", std::move(run))) return;
  } else {
    auto thread = start_named_thread("before-quit", std::move(run));
    if (!thread) return;
    // A hook still running after the limit goes on by itself; it holds only shared handles.
    thread->detach();
  }
  (void)finished.receive_for(limit);
}

}  // namespace lumaro
