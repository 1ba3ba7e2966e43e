#include "tray_base/window_behaviour.h"

#include <algorithm>
#include <charconv>

namespace lumaro {
namespace {

using namespace std::chrono_literals;

// A show that finds no main window tries on this many turns of the loop in all.
constexpr int kFindAttempts = 6;
constexpr auto kWatchdogFirstWait = 150ms;
constexpr auto kWatchdogSecondWait = 400ms;
constexpr auto kWatchdogThirdWait = 1200ms;

}  // namespace

WindowBehaviour::WindowBehaviour(std::shared_ptr<TrayBaseState> state, std::shared_ptr<QuitFlag> quit,
                                 std::shared_ptr<shell::AppProxy> proxy, std::vector<std::string> arguments)
    : state_(std::move(state)),
      quit_(std::move(quit)),
      proxy_(std::move(proxy)),
      arguments_(std::move(arguments)),
      label_(state_ ? state_->main_window_label : "main") {}

bool WindowBehaviour::stored_start_minimised() const {
  return state_ &&
         state_->with_settings([](PersistedSettings& settings) { return settings.start_minimised; });
}

bool WindowBehaviour::start_minimised_by_argument() const { return has_start_minimised_arg(arguments_); }

shell::Window* WindowBehaviour::find_main_window(shell::App& app) const {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (shell::Window* window = app.window(label_)) return window;
  auto windows = app.windows();
  auto it =
      std::find_if(windows.begin(), windows.end(), [&](shell::Window* w) { return w->label() == label_; });
  if (it != windows.end()) return *it;
  return windows.empty() ? nullptr : windows.front();
}

void WindowBehaviour::show_main_window(shell::App& app) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  shell::Window* window = find_main_window(app);
  if (window == nullptr) return;

  const bool always_on_top =
      state_ && state_->with_settings([](PersistedSettings& settings) { return settings.always_on_top; });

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
  if (state_) {
    double opacity = state_->with_settings([](PersistedSettings& settings) { return settings.opacity; });
    set_native_opacity(*window, opacity);
  }
  flags_.main_window_active = true;
  flags_.shown_once = true;
}

void WindowBehaviour::hide_main_window(shell::App& app) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  shell::Window* window = find_main_window(app);
  if (window == nullptr) return;
  // A hidden window comes back from the tray icon; where no tray host shows one, it is minimised
  // instead, so that the desktop's task list still leads back to it.
  if (app.tray_shown()) {
    (void)window->hide();
  } else {
    (void)window->minimize();
  }
  flags_.main_window_active = false;
}

void WindowBehaviour::toggle_main_window(shell::App& app) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  shell::Window* window = find_main_window(app);
  if (window == nullptr) return;
  // A window the desktop cannot answer for counts as hidden: showing it is the safe side.
  bool shown = window->is_visible().value_or(false) && !window->is_minimized().value_or(false);
  // Without a tray the window is minimised instead of hidden, and a Wayland compositor never says
  // that it minimised one: a window that lost the focus, as a minimised one does, is shown again.
  if (!app.tray_shown()) shown = shown && flags_.main_window_active;
  if (shown) {
    hide_main_window(app);
  } else {
    show_main_window(app);
  }
}

Status WindowBehaviour::post_show(int attempts_left) {
  return proxy_->post([weak = weak_from_this(), attempts_left](shell::App& app) {
    auto self = weak.lock();
    if (!self) return;
    // The UI thread never sleeps here: while it did, nothing could create the window anyway.
    if (self->find_main_window(app) == nullptr && attempts_left > 1) {
      (void)self->post_show(attempts_left - 1);
      return;
    }
    self->show_main_window(app);
  });
}

Status WindowBehaviour::request_show_main_window() { return post_show(kFindAttempts); }

Status WindowBehaviour::request_hide_main_window() {
  return proxy_->post([weak = weak_from_this()](shell::App& app) {
    if (auto self = weak.lock()) self->hide_main_window(app);
  });
}

void WindowBehaviour::set_main_always_on_top(shell::App& app, bool on) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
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

void WindowBehaviour::apply_opacity(shell::App& app, double opacity) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  opacity = std::clamp(opacity, 0.0, 1.0);
  shell::Window* window = find_main_window(app);
  if (window == nullptr) return;
  if (set_native_opacity(*window, opacity)) {
    (void)window->evaluate_script(opacity_script(std::nullopt), shell::ScriptWorld::page);
  } else {
    (void)window->evaluate_script(opacity_script(opacity), shell::ScriptWorld::page);
  }
}

bool has_start_minimised_arg(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kStartMinimisedArg) != arguments.end();
}

bool WindowBehaviour::should_start_hidden() const {
  return start_minimised_by_argument() || stored_start_minimised();
}

void WindowBehaviour::apply_settings_at_start(shell::App& app) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!state_) return;
  const PersistedSettings settings = state_->settings_snapshot();
  if (shell::Window* window = find_main_window(app)) (void)window->set_always_on_top(settings.always_on_top);
  apply_opacity(app, settings.opacity);

  if (flags_.startup_applied.exchange(true) || start_minimised_by_argument()) return;
  if (settings.start_minimised) return;
  if (state_->show_on_start) {
    (void)request_show_main_window();
    // Without the watchdog the page-load hook still shows the window.
    (void)proxy_->spawn("show-watchdog", [self = shared_from_this()] { self->startup_show_watchdog(); });
  }
}

void WindowBehaviour::startup_show_watchdog() {
  auto not_shown = [&] { return !flags_.main_window_active && !flags_.shown_once; };
  if (!proxy_->wait_for(kWatchdogFirstWait)) return;
  if (!not_shown() || start_minimised_by_argument() || stored_start_minimised()) return;
  (void)request_show_main_window();
  if (!proxy_->wait_for(kWatchdogSecondWait)) return;
  if (!not_shown() || should_start_hidden()) return;
  (void)request_show_main_window();
  if (!proxy_->wait_for(kWatchdogThirdWait)) return;
  if (!not_shown() || should_start_hidden()) return;
  (void)request_show_main_window();
}

void WindowBehaviour::handle_page_load(shell::Window& window, shell::PageLoadEvent event) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (event != shell::PageLoadEvent::finished || window.label() != label_) return;
  if (start_minimised_by_argument() || stored_start_minimised()) return;
  const bool show_on_start = !state_ || state_->show_on_start;
  if (show_on_start && !flags_.shown_once) (void)request_show_main_window();
}

void WindowBehaviour::handle_window_event(shell::Window& window, shell::WindowEvent& event) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != label_) return;
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested: {
      // Only a real quit closes the window; during an update install that may still fail, a close
      // hides it as always.
      if (quit_ && quit_->quitting()) return;
      event.prevent_close = true;
      (void)request_hide_main_window();
      return;
    }
    case shell::WindowEvent::Kind::focus_changed:
      flags_.main_window_active = event.focused;
      return;
    case shell::WindowEvent::Kind::shown:
    case shell::WindowEvent::Kind::bounds_changed:
    case shell::WindowEvent::Kind::zoom_changed:
    case shell::WindowEvent::Kind::other:
      return;
  }
}

}  // namespace lumaro
