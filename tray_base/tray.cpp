#include "tray_base/tray.h"

#include <cstdlib>
#include <future>

namespace lumaro {
namespace {

shell::TrayMenuItem item(std::string id, std::string text, bool enabled = true) {
  return {shell::TrayMenuItem::Kind::item, std::move(id), std::move(text), enabled, false};
}

shell::TrayMenuItem check_item(std::string id, std::string text, bool checked) {
  return {shell::TrayMenuItem::Kind::check, std::move(id), std::move(text), true, checked};
}

shell::TrayMenuItem separator() { return {shell::TrayMenuItem::Kind::separator, "", "", true, false}; }

// How long an exit for the installer waits for the UI thread to take the tray icon away.
constexpr std::chrono::seconds kTrayRemovalLimit{2};

// The update flow's view of the desktop: everything is posted to the UI thread and never awaited,
// but for the tray icon's removal before an exit for the installer.
class TrayUpdateShell final : public UpdateShell {
 public:
  TrayUpdateShell(std::shared_ptr<shell::AppProxy> proxy, std::weak_ptr<Tray> tray,
                  std::shared_ptr<std::atomic<bool>> restart_requested,
                  std::function<void(const UpdateStatus&)> on_status)
      : proxy_(std::move(proxy)),
        tray_(std::move(tray)),
        restart_requested_(std::move(restart_requested)),
        on_status_(std::move(on_status)) {}

  void show_info_dialog(const std::string& title, const std::string& text) override {
    (void)proxy_->post([title, text](shell::App& app) { (void)app.show_message(title, text); });
  }
  void report_status(UpdateStatus status) override {
    if (!on_status_) return;
    (void)proxy_->post(
        [on_status = on_status_, status = std::move(status)](shell::App&) { on_status(status); });
  }
  void offer_update(const std::string& title, const std::string& body,
                    std::function<void()> install) override {
    (void)proxy_->post([title, body, install = std::move(install)](shell::App& app) {
      shell::Notification offer{title, body, {{"install", "Install"}}, [install](const std::string& action) {
                                  if (action == "install" && install) install();
                                }};
      (void)app.notify(std::move(offer));
    });
  }
  void exit_for_installer() override {
    // Only the icon is taken away first: Windows would keep a dead one in the notification area
    // until the pointer passes over it. The UI thread answers at once unless it is gone or stuck,
    // and the process ends either way.
    auto hidden = std::make_shared<std::promise<void>>();
    std::future<void> answered = hidden->get_future();
    if (proxy_->post([hidden](shell::App& app) {
          (void)app.set_tray_visible(kTrayId, false);
          hidden->set_value();
        })) {
      (void)answered.wait_for(kTrayRemovalLimit);
    }
    std::_Exit(0);
  }
  Status restart() override {
    restart_requested_->store(true);
    auto posted = proxy_->post([tray = tray_](shell::App& app) {
      if (auto live = tray.lock()) {
        live->quit_application();
      } else {
        app.request_exit(0);
      }
    });
    if (!posted) {
      restart_requested_->store(false);
      return fail("restart", posted.error());
    }
    return ok();
  }

 private:
  std::shared_ptr<shell::AppProxy> proxy_;
  std::weak_ptr<Tray> tray_;
  std::shared_ptr<std::atomic<bool>> restart_requested_;
  std::function<void(const UpdateStatus&)> on_status_;
};

}  // namespace

SpawnFn spawn_through(std::shared_ptr<shell::AppProxy> proxy) {
  return [proxy = std::move(proxy)](const std::string& name, std::function<void()> work) {
    return proxy->spawn(name, std::move(work));
  };
}

shell::TrayMenu build_tray_menu(TrayBaseState& state, std::string_view version,
                                std::optional<bool> starts_at_login) {
  auto [always_on_top, start_minimised] = state.with_settings([](PersistedSettings& settings) {
    return std::pair{settings.always_on_top, settings.start_minimised};
  });
  if (starts_at_login == false) start_minimised = false;
  shell::TrayMenu menu;
  menu.push_back(item("show", "Show " + state.app_name));
  if (state.include_hide_item) menu.push_back(item("hide", "Hide " + state.app_name));
  menu.push_back(separator());
  if (state.include_always_on_top_item)
    menu.push_back(check_item("always-on-top", "Always on Top", always_on_top));
  menu.push_back(check_item("start-minimised", "Start Minimised", start_minimised));
  const std::vector<ExtraMenuItem> extras = state.extra_items();
  if (!extras.empty()) {
    menu.push_back(separator());
    for (const ExtraMenuItem& extra : extras) menu.push_back(item("extra:" + extra.id, extra.label));
  }
  menu.push_back(separator());
  menu.push_back(item("check-updates", "Check for Updates"));
  menu.push_back(item("version", "Version " + std::string(version), /*enabled=*/false));
  menu.push_back(item("quit", "Quit"));
  return menu;
}

Tray::Tray(Parts parts) : parts_(std::move(parts)) {}

Status Tray::create_tray(shell::App& app, std::optional<std::string> tooltip) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  shell::TrayOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = tooltip.value_or(parts_.state->app_name);
  options.menu = build_tray_menu(*parts_.state, parts_.version, starts_at_login());
  std::weak_ptr<Tray> weak = weak_from_this();
  options.on_menu = [weak, &app](const std::string& id) {
    if (auto tray = weak.lock()) tray->handle_menu_event(app, id);
  };
  options.on_icon = [weak](shell::TrayIconEvent event) {
    if (auto tray = weak.lock()) tray->handle_tray_icon_event(event);
  };
  LUMARO_TRY(app.create_tray(std::move(options)));

  if (parts_.updates) {
    const UpdateSetup& setup = *parts_.updates;
    UpdateContext context = make_update_context(
        std::make_shared<TrayUpdateShell>(parts_.proxy, weak_from_this(), setup.restart_requested,
                                          parts_.on_update_status),
        parts_.state, parts_.quit, setup.settings, setup.build, setup.launch.executable,
        parts_.proxy->stop_token());
    context.spawn = spawn_through(parts_.proxy);
    updates_ = share_update_context(std::move(context));
    start_update_thread(
        updates_, spawn_through(parts_.proxy),
        [proxy = parts_.proxy](std::chrono::seconds pause) { return proxy->wait_for(pause); });
  }
  return ok();
}

Status Tray::refresh_tray_menu(shell::App& app) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return app.set_tray_menu(kTrayId, build_tray_menu(*parts_.state, parts_.version, starts_at_login()));
}

std::optional<bool> Tray::starts_at_login() const {
  if (!parts_.launch_at_login_state) return std::nullopt;
  auto state = parts_.launch_at_login_state();
  return state ? std::optional<bool>(*state) : std::nullopt;
}

bool Tray::start_minimised_shown() const {
  const bool setting =
      parts_.state->with_settings([](PersistedSettings& settings) { return settings.start_minimised; });
  return setting && starts_at_login() != false;
}

void Tray::tell_settings_changed() {
  if (!parts_.on_settings_changed) return;
  // A copy: the hook runs outside the settings lock, free to read or change them itself.
  const PersistedSettings now =
      parts_.state->with_settings([](PersistedSettings& settings) { return settings; });
  parts_.on_settings_changed(now);
}

void Tray::handle_menu_event(shell::App& app, std::string_view id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  TrayBaseState& state = *parts_.state;
  // Inverts one setting and has it saved off this thread (a failed save keeps the new value in
  // memory).
  auto toggle = [&state](bool PersistedSettings::*member) {
    const bool on = state.with_settings([&](PersistedSettings& settings) {
      settings.*member = !(settings.*member);
      return settings.*member;
    });
    state.save_settings_soon();
    return on;
  };

  if (id == "show") {
    (void)parts_.window->request_show_main_window();
  } else if (id == "hide") {
    (void)parts_.window->request_hide_main_window();
  } else if (id == "quit") {
    quit_application();
  } else if (id == "always-on-top") {
    const bool on = toggle(&PersistedSettings::always_on_top);
    parts_.window->set_main_always_on_top(app, on);
    tell_settings_changed();
    (void)refresh_tray_menu(app);
  } else if (id == "start-minimised") {
    // From what the menu showed: an entry the user turned off outside the program shows
    // unchecked, and choosing it switches the start at login on again.
    const bool on = !start_minimised_shown();
    state.with_settings([&](PersistedSettings& settings) {
      settings.start_minimised = on;
      (void)save_settings(state.settings_path, settings);
    });
    sync_launch_at_login();
    if (!on) (void)parts_.window->request_show_main_window();
    tell_settings_changed();
    (void)refresh_tray_menu(app);
  } else if (id == "check-updates") {
    if (updates_) start_manual_update_check(updates_, spawn_through(parts_.proxy));
    if (parts_.on_check_updates) parts_.on_check_updates();
  } else if (id.starts_with("extra:")) {
    if (parts_.on_extra_item) parts_.on_extra_item(id.substr(6));
  }
}

void Tray::handle_tray_icon_event(shell::TrayIconEvent event) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (event == shell::TrayIconEvent::activate) (void)parts_.window->request_show_main_window();
}

void Tray::sync_launch_at_login() {
  if (!parts_.launch_at_login) return;
  const bool on =
      parts_.state->with_settings([](PersistedSettings& settings) { return settings.start_minimised; });
  (void)parts_.launch_at_login(on);
}

void Tray::quit_application() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  parts_.quit->exchange(true);
  auto proxy = parts_.proxy;
  // Only shared parts go to the thread: it may outlive this tray by up to the hook's limit.
  auto quit = [proxy, state = parts_.state, window = parts_.window, limit = parts_.before_quit_limit] {
    // The hook lists the cookies through the UI thread, which keeps turning meanwhile.
    run_before_quit_hook(*state, TrayBaseState::HookUse::take, limit, spawn_through(proxy));
    // A post that fails means the loop has ended already: nothing is left to close.
    (void)proxy->post([window](shell::App& app) {
      if (shell::Window* main = window->find_main_window(app)) (void)main->destroy();
      (void)app.set_tray_visible(kTrayId, false);
      app.request_exit(0);
    });
  };
  // Without the thread nothing further happens; the quit flag stays set.
  (void)proxy->spawn("quit", std::move(quit));
}

}  // namespace lumaro
