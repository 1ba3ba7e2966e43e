#include "tray_base/tray_state.h"

#include <algorithm>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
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

TrayBaseState::~TrayBaseState() {
  {
    std::lock_guard lock(writer_mutex_);
    writer_ending_ = true;
  }
  writer_wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

PersistedSettings TrayBaseState::settings_snapshot() {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void TrayBaseState::save_settings_soon() {
  bool start_failed = false;
  {
    std::lock_guard lock(writer_mutex_);
    ++saves_asked_;
    if (!writer_.joinable()) {
      auto started = start_named_thread("settings-writer", [this] { run_writer(); });
      if (started) {
        writer_ = std::move(*started);
      } else {
        log_line("[settings] " + started.error());
        start_failed = true;
      }
    }
  }
  if (!start_failed) {
    writer_wake_.notify_all();
    return;
  }
  // Without a writer the save is made here: late is better than lost.
  write_latest_settings();
  {
    std::lock_guard lock(writer_mutex_);
    saves_done_ = std::max(saves_done_, saves_asked_);
  }
  writer_wake_.notify_all();
}

void TrayBaseState::flush_settings() {
  std::unique_lock lock(writer_mutex_);
  const uint64_t wanted = saves_asked_;
  writer_wake_.wait(lock, [&] { return saves_done_ >= wanted || !writer_.joinable(); });
}

void TrayBaseState::run_writer() {
  std::unique_lock lock(writer_mutex_);
  for (;;) {
    writer_wake_.wait(lock, [&] { return saves_asked_ > saves_done_ || writer_ending_; });
    if (saves_asked_ == saves_done_) return;  // ending, with nothing left to write
    const uint64_t asked = saves_asked_;
    lock.unlock();
    write_latest_settings();
    lock.lock();
    saves_done_ = asked;
    writer_wake_.notify_all();
  }
}

void TrayBaseState::write_latest_settings() {
  for (;;) {
    const PersistedSettings written = settings_snapshot();
    if (auto saved = save_settings(settings_path, written); !saved)
      log_line("[settings] save: " + saved.error());
    // Other parts save the settings themselves, under the settings lock. One of those that came
    // between the copy above and the end of this save was overwritten with older settings: the
    // latest are written again.
    std::lock_guard lock(settings_mutex_);
    if (settings_ == written) return;
  }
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
  PersistedSettings settings = LUMARO_TRY(load_settings(settings_path, config.defaults));
  return std::make_shared<TrayBaseState>(config, std::move(settings_path), std::move(settings));
}

void run_before_quit_hook(TrayBaseState& state, TrayBaseState::HookUse use, std::chrono::milliseconds limit,
                          const SpawnFn& spawn) {
  // What the user changed last is on the disk before the program quits or is replaced.
  state.flush_settings();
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
