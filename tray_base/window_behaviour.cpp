#include "tray_base/window_behaviour.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "tray_base/tray_state.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

constexpr int kFindAttempts = 6;
constexpr auto kFindRetryWait = 10ms;
constexpr auto kWatchdogFirstWait = 150ms;
constexpr auto kWatchdogSecondWait = 400ms;
constexpr auto kWatchdogThirdWait = 1200ms;

void wait(MainWindowFlags& flags, std::chrono::milliseconds duration) {
  if (flags.sleep) {
    flags.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

bool stored_start_minimised(shell::App& app) {
  auto state = app.state<TrayBaseState>();
  return state && state->with_settings([](PersistedSettings& settings) { return settings.start_minimised; });
}

bool show_on_start(shell::App& app) {
  auto state = app.state<TrayBaseState>();
  return !state || state->show_on_start;
}

}  // namespace

std::shared_ptr<MainWindowFlags> main_window_flags(shell::App& app) {
  return app.state_or_create<MainWindowFlags>();
}

std::string main_window_label(shell::App& app) {
  auto state = app.state<TrayBaseState>();
  return state ? state->main_window_label : "main";
}

shell::Window* find_main_window(shell::App& app) {
  const std::string label = main_window_label(app);
  if (shell::Window* window = app.window(label)) return window;
  auto windows = app.windows();
  auto it = std::find_if(windows.begin(), windows.end(), [&](shell::Window* w) { return w->label() == label; });
  if (it != windows.end()) return *it;
  return windows.empty() ? nullptr : windows.front();
}

void show_main_window(shell::App& app) {
  auto flags = main_window_flags(app);
  shell::Window* window = nullptr;
  for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
    window = find_main_window(app);
    if (window != nullptr) break;
    wait(*flags, kFindRetryWait);
  }
  if (window == nullptr) return;

  auto state = app.state<TrayBaseState>();
  const bool always_on_top =
      state && state->with_settings([](PersistedSettings& settings) { return settings.always_on_top; });

  (void)window->unminimize();
  (void)window->show();
  if (!always_on_top) {
    // Above everything for a moment brings the window to the front without keeping it there.
    (void)window->set_always_on_top(true);
    (void)window->set_focus();
    (void)window->set_always_on_top(false);
  } else {
    (void)window->set_focus();
  }
  if (state) {
    double opacity = state->with_settings([](PersistedSettings& settings) { return settings.opacity; });
    set_native_opacity(*window, opacity);
  }
  flags->main_window_active = true;
  flags->shown_once = true;
}

void hide_main_window(shell::App& app) {
  shell::Window* window = find_main_window(app);
  if (window == nullptr) return;
  (void)window->hide();
  main_window_flags(app)->main_window_active = false;
}

void request_show_main_window(shell::App& app) {
  if (!app.post_to_ui([&app] { show_main_window(app); })) show_main_window(app);
}

void request_hide_main_window(shell::App& app) {
  if (!app.post_to_ui([&app] { hide_main_window(app); })) hide_main_window(app);
}

void set_main_always_on_top(shell::App& app, bool on) {
  if (shell::Window* window = find_main_window(app)) (void)window->set_always_on_top(on);
}

bool set_native_opacity(shell::Window& window, double opacity) {
  return window.set_native_opacity(std::clamp(opacity, 0.0, 1.0)).has_value();
}

std::string opacity_script(std::optional<double> opacity) {
  if (!opacity) return "document.documentElement.style.opacity = '';";
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, *opacity).ptr;
  return "document.documentElement.style.opacity = '" + std::string(digits, end) + "';";
}

void apply_opacity(shell::App& app, double opacity) {
  opacity = std::clamp(opacity, 0.0, 1.0);
  shell::Window* window = find_main_window(app);
  if (window == nullptr) return;
  if (set_native_opacity(*window, opacity)) {
    (void)window->evaluate_script(opacity_script(std::nullopt));
  } else {
    (void)window->evaluate_script(opacity_script(opacity));
  }
}

bool has_start_minimised_arg(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kStartMinimisedArg) != arguments.end();
}

bool should_start_hidden(shell::App& app) {
  return has_start_minimised_arg(app.arguments()) || stored_start_minimised(app);
}

void apply_settings_at_start(shell::App& app) {
  auto state = app.state<TrayBaseState>();
  if (!state) return;
  const PersistedSettings settings = state->settings_snapshot();
  if (shell::Window* window = find_main_window(app)) (void)window->set_always_on_top(settings.always_on_top);
  apply_opacity(app, settings.opacity);

  auto flags = main_window_flags(app);
  if (flags->startup_applied.exchange(true) || has_start_minimised_arg(app.arguments())) return;
  if (settings.start_minimised) return;
  if (state->show_on_start) {
    request_show_main_window(app);
    auto started = app.spawn_worker("show-watchdog", [&app] { startup_show_watchdog(app); });
    (void)started;  // the page-load hook shows the window in any case
  }
}

void startup_show_watchdog(shell::App& app) {
  auto flags = main_window_flags(app);
  auto not_shown = [&] { return !flags->main_window_active && !flags->shown_once; };
  wait(*flags, kWatchdogFirstWait);
  if (!not_shown() || has_start_minimised_arg(app.arguments()) || stored_start_minimised(app)) return;
  request_show_main_window(app);
  wait(*flags, kWatchdogSecondWait);
  if (!not_shown() || should_start_hidden(app)) return;
  request_show_main_window(app);
  wait(*flags, kWatchdogThirdWait);
  if (!not_shown() || should_start_hidden(app)) return;
  request_show_main_window(app);
}

void handle_page_load(shell::App& app, shell::Window& window, shell::PageLoadEvent event) {
  if (event != shell::PageLoadEvent::finished || window.label() != main_window_label(app)) return;
  if (has_start_minimised_arg(app.arguments()) || stored_start_minimised(app)) return;
  if (show_on_start(app) && !main_window_flags(app)->shown_once) request_show_main_window(app);
}

void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != main_window_label(app)) return;
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested: {
      auto quit = app.state<QuitFlag>();
      if (quit && quit->is_set()) return;
      event.prevent_close = true;
      request_hide_main_window(app);
      return;
    }
    case shell::WindowEvent::Kind::focus_changed:
      main_window_flags(app)->main_window_active = event.focused;
      return;
    case shell::WindowEvent::Kind::other:
      return;
  }
}

}  // namespace lumaro
