#include "webapp_host/app_host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "tray_base/tray_state.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/cookies/cookie_file.h"
#include "webapp_host/downloads.h"
#include "webapp_host/page_scripts.h"
#include "webapp_host/provider_hosts.h"

namespace lumaro {
namespace {

// Set by the first exit request that starts the exit-persist sequence; later requests pass.
struct ExitSequence {
  std::atomic<bool> started{false};
};

// Opened by the first finished page load of the main web view (the loading page).
struct LoadingPageShown {
  std::mutex mutex;
  std::condition_variable changed;
  bool shown = false;

  void open() {
    {
      std::lock_guard lock(mutex);
      shown = true;
    }
    changed.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [this] { return shown; });
  }
};

std::shared_ptr<WebAppHost> host_of(shell::App& app) { return app.state<WebAppHost>(); }

void spawn_or_panic(shell::App& app, const std::string& name, std::function<void()> work) {
  if (!app.spawn_worker(name, std::move(work))) panic("failed to spawn thread");
}

std::filesystem::path webview_data_dir(shell::App& app) {
  auto base = app.app_data_dir();
  return (base ? *base : std::filesystem::path(".")) / "webview";
}

std::filesystem::path settings_folder(shell::App& app) {
  if (auto base = app.app_data_dir()) return *base;
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  return error ? std::filesystem::path(".") : current;
}

void evaluate_page_scripts(shell::Window& window) {
  for (std::string_view script : {FONT_FIX_SCRIPT, TOOLBAR_HIDE_SCRIPT, WINDOW_CHROME_SCRIPT}) {
    (void)window.evaluate_script(std::string(script));
  }
}

shell::WebViewCallbacks main_web_view_callbacks(shell::App& app) {
  shell::WebViewCallbacks callbacks;
  callbacks.navigation = [&app](const std::string& url) { return on_navigation(app, url); };
  callbacks.new_window = [&app](const std::string& url) { on_new_window(app, url); };
  callbacks.page_load = [&app](shell::Window& window, shell::PageLoadEvent event, const std::string& url) {
    on_page_load(app, window, event, url);
  };
  callbacks.page_drawn = [&app](shell::Window& window) { on_page_drawn(app, window); };
  callbacks.download_requested = [&app](const shell::DownloadRequest& request) {
    return on_download_requested(app, request);
  };
  callbacks.download_finished = [&app](const shell::DownloadFinished& finished) { on_download_finished(app, finished); };
  callbacks.permission = [&app](shell::Permission permission, const std::string& origin) {
    return on_permission_request(app, permission, origin);
  };
  callbacks.web_notification = [&app](const std::string& title, const std::string& body) {
    on_web_notification(app, title, body);
  };
  callbacks.shortcut = [&app](shell::Shortcut shortcut) { on_shortcut(app, shortcut); };
  return callbacks;
}

}  // namespace

void panic(std::string_view message) {
  log_line(message);
  std::_Exit(101);
}

Status setup(shell::App& app, const AppDescriptor& descriptor, const Provider& provider) {
  const std::string display_name = descriptor.display_name;

  auto tray_state = init_tray_state(webapp_tray_config(display_name), settings_folder(app));
  if (!tray_state) return std::unexpected(tray_state.error());
  std::shared_ptr<TrayBaseState> state = *tray_state;
  app.manage(state);
  app.state_or_create<QuitFlag>();

  auto start = Url::parse(descriptor.start_url);
  if (!start) start = Url::parse("https://" + provider.global_web_host);
  if (!start) panic("fallback");

  auto cookie_file = std::make_shared<CookieFile>(provider, [&app] { return app.app_data_dir(); });
  app.manage(cookie_file);
  auto host = std::make_shared<WebAppHost>();
  host->provider = provider;
  host->display_name = display_name;
  host->cookie_file = cookie_file;
  host->base_url = std::make_shared<BaseUrl>(
      choose_start_url(provider, state.get(), *start, cookie_file->stored_region_hint()));
  app.manage(host);

  const std::filesystem::path data_dir = webview_data_dir(app);
  (void)make_directories(data_dir);

  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = display_name;
  options.page = std::string(kStartPage);
  options.width = kMainWindowWidth;
  options.height = kMainWindowHeight;
  options.visible = false;
  options.resizable = true;
  options.user_agent = std::string(kUserAgent);
  options.data_dir = data_dir;
  options.scripts = {{std::string(FONT_FIX_SCRIPT), shell::UserScript::Frames::all},
                     {std::string(TOOLBAR_HIDE_SCRIPT), shell::UserScript::Frames::all},
                     {std::string(WINDOW_CHROME_SCRIPT), shell::UserScript::Frames::main_only}};
  options.callbacks = main_web_view_callbacks(app);
  // Calendar reminders are web notifications of the provider's pages.
  options.notification_origins = {"https://" + provider.global_web_host, "https://" + provider.china_web_host};
  auto created = app.create_window(std::move(options));
  if (!created) return std::unexpected(created.error());
  shell::Window& window = **created;

  (void)window.set_decorations(false);
  (void)window.set_shadow(true);
  (void)window.set_background_color(shell::Rgba{255, 255, 255, 255});

  apply_settings_at_start(app);

  state->with_settings([&](PersistedSettings& settings) {
    if (std::abs(settings.opacity - 1.0) > std::numeric_limits<double>::epsilon()) {
      settings.opacity = 1.0;
      (void)save_settings(state->settings_path, settings);
    }
  });
  apply_opacity(app, 1.0);

  if (shell::Window* main = app.window(kMainWindowLabel)) {
    (void)main->set_decorations(false);
    (void)main->set_shadow(true);
  }

  CookieSource* cookies = &window.cookies();
  state->set_before_quit_hook([cookie_file, cookies] { cookie_file->persist_now(cookies); });

  start_first_navigation(app, host->base_url->get());

  app.listen(std::string(kTrayActionEvent), [&app](const std::string& payload) { handle_tray_action(app, payload); });
  return ok();
}

void start_first_navigation(shell::App& app, const Url& base_url) {
  auto loading_page = app.state_or_create<LoadingPageShown>();
  spawn_or_panic(app, "first-navigation", [&app, base_url, loading_page] {
    loading_page->wait(kLoadingPageWait);
    navigate_main(app, base_url);
  });
}

bool on_navigation(shell::App& app, const std::string& url_text) {
  auto host = host_of(app);
  auto url = Url::parse(url_text);
  if (!host || !url) return true;
  if (auto action = parse_chrome_action(*url)) {
    perform_chrome_action(app, *action, host->base_url->get());
    return false;
  }
  if (!url->host().empty()) {
    switch_region_host(app.state<TrayBaseState>().get(), host->provider, *host->base_url, url->host());
  }
  return true;
}

void on_new_window(shell::App& app, const std::string& url_text) {
  auto host = host_of(app);
  if (!host) return;
  auto url = Url::parse(url_text);
  if (url) {
    if (auto action = parse_chrome_action(*url)) {
      perform_chrome_action(app, *action, host->base_url->get());
      return;
    }
    if (!url->host().empty()) {
      switch_region_host(app.state<TrayBaseState>().get(), host->provider, *host->base_url, url->host());
    }
    if (is_provider_domain(host->provider, url->host()) || is_sign_in_host(host->provider, *url)) {
      // Sign-in pop-ups stay inside the main web view, where the session is.
      navigate_main(app, *url);
      return;
    }
  }
  if (url_text.starts_with("about:blank")) return;
  (void)app.open_url(url_text);
}

void on_page_load(shell::App& app, shell::Window& window, shell::PageLoadEvent event, const std::string& url_text) {
  evaluate_page_scripts(window);
  if (event != shell::PageLoadEvent::finished) return;
  if (should_start_hidden(app)) app.state_or_create<LoadingPageShown>()->open();
  auto host = host_of(app);
  auto url = Url::parse(url_text);
  if (!host || !url || !is_provider_domain(host->provider, url->host())) return;
  switch_region_host(app.state<TrayBaseState>().get(), host->provider, *host->base_url, url->host());
}

void on_page_drawn(shell::App& app, shell::Window&) { app.state_or_create<LoadingPageShown>()->open(); }

std::string on_download_requested(shell::App& app, const shell::DownloadRequest& request) {
  return download_destination(app.downloads_dir(), request.proposed_destination, request.url).string();
}

void on_download_finished(shell::App& app, const shell::DownloadFinished& finished) {
  auto host = host_of(app);
  if (!host) return;
  std::optional<std::filesystem::path> path;
  if (finished.path) path = std::filesystem::path(*finished.path);
  DownloadNotice notice = download_notification(host->display_name, path, finished.success);
  (void)app.notify(notice.title, notice.body);
}

bool on_permission_request(shell::App& app, shell::Permission permission, const std::string& origin_url) {
  if (permission != shell::Permission::notifications) return false;
  auto host = host_of(app);
  auto url = Url::parse(origin_url);
  return host && url && url->scheme() == "https" && is_provider_domain(host->provider, url->host());
}

void on_web_notification(shell::App& app, const std::string& title, const std::string& body) {
  (void)app.notify(title, body);
}

void on_shortcut(shell::App& app, shell::Shortcut shortcut) {
  switch (shortcut) {
    case shell::Shortcut::refresh:
      if (auto host = host_of(app)) perform_chrome_action(app, ChromeAction::refresh, host->base_url->get());
      return;
    case shell::Shortcut::hide:
      request_hide_main_window(app);
      return;
    case shell::Shortcut::quit:
      app.request_exit(0);
      return;
    case shell::Shortcut::zoom_in:
    case shell::Shortcut::zoom_out:
    case shell::Shortcut::zoom_reset:
      if (shell::Window* window = app.window(kMainWindowLabel)) (void)window->zoom(shortcut);
      return;
  }
}

void navigate_main(shell::App& app, const Url& url) {
  std::string text = url.text();
  (void)app.post_to_ui([&app, text] {
    if (shell::Window* window = app.window(kMainWindowLabel)) (void)window->navigate(text);
  });
}

void perform_chrome_action(shell::App& app, ChromeAction action, const Url& base_url) {
  switch (action) {
    case ChromeAction::refresh:
      // The navigation that asked for this has not finished deciding yet; the new one starts later.
      spawn_or_panic(app, "chrome-refresh", [&app, base_url] { navigate_main(app, base_url); });
      return;
    case ChromeAction::close:
      request_hide_main_window(app);
      return;
    case ChromeAction::minimize:
    case ChromeAction::maximize:
      (void)app.post_to_ui([&app, action] {
        shell::Window* window = app.window(kMainWindowLabel);
        if (window == nullptr) return;
        if (action == ChromeAction::minimize) {
          (void)window->minimize();
          return;
        }
        auto maximized = window->is_maximized();
        if (maximized && *maximized) {
          (void)window->unmaximize();
        } else {
          (void)window->maximize();
        }
      });
      return;
  }
}

void handle_tray_action(shell::App& app, std::string_view payload) {
  while (!payload.empty() && payload.front() == '"') payload.remove_prefix(1);
  while (!payload.empty() && payload.back() == '"') payload.remove_suffix(1);
  auto host = host_of(app);
  if (!host) return;
  if (payload == "refresh") navigate_main(app, host->base_url->get());
}

void handle_exit_request(shell::App& app, shell::ExitRequest& request) {
  auto quit = app.state_or_create<QuitFlag>();
  if (quit->is_set()) return;
  if (app.state_or_create<ExitSequence>()->started.exchange(true)) return;
  request.prevent_exit = true;

  // The cookie listing blocks on the UI thread, so the save runs on a thread of its own while the
  // loop keeps turning.
  CookieSource* cookies = nullptr;
  if (shell::Window* window = app.window(kMainWindowLabel)) cookies = &window->cookies();
  auto cookie_file = app.state<CookieFile>();
  auto started = app.spawn_worker("exit-persist", [&app, quit, cookie_file, cookies] {
    quit->exchange(true);
    if (cookie_file) cookie_file->persist_now(cookies);
    app.request_exit(0);
  });
  (void)started;  // the exit stays cancelled; the next request passes at once
}

}  // namespace lumaro
