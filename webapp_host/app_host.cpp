#include "webapp_host/app_host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "tray_base/tray_state.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/cookies/cookie_file.h"
#include "webapp_host/cookies/shell_session.h"
#include "webapp_host/downloads.h"
#include "webapp_host/page_scripts.h"
#include "webapp_host/provider_hosts.h"

namespace lumaro {
namespace {

// Opened once the loading page has been drawn, or has loaded when the window starts hidden.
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

// The main web view as the cookie restore sees it: its navigation, the first one away from the
// loading page, waits for that page to be shown. Everything else passes straight through.
class LoadingPageGate final : public SessionWebView {
 public:
  LoadingPageGate(std::shared_ptr<SessionWebView> webview, std::shared_ptr<LoadingPageShown> shown)
      : webview_(std::move(webview)), shown_(std::move(shown)) {}

  Result<std::vector<WebViewCookie>> list_cookies() override { return webview_->list_cookies(); }
  Status navigate(const std::string& url) override {
    shown_->wait(kLoadingPageWait);
    return webview_->navigate(url);
  }
  Status delete_cookie(const WebViewCookie& cookie) override { return webview_->delete_cookie(cookie); }
  Status clear_browsing_data() override { return webview_->clear_browsing_data(); }
  Status post_to_ui(std::function<void()> task) override { return webview_->post_to_ui(std::move(task)); }
  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(std::vector<Status>)> done) override {
    webview_->add_cookies(std::move(cookies), std::move(done));
  }

 private:
  std::shared_ptr<SessionWebView> webview_;
  std::shared_ptr<LoadingPageShown> shown_;
};

std::shared_ptr<WebAppHost> host_of(shell::App& app) { return app.state<WebAppHost>(); }

void spawn_or_panic(shell::App& app, std::string_view name, std::function<void()> work) {
  if (!app.spawn_worker(std::string(name), std::move(work))) panic("failed to spawn thread");
}

std::filesystem::path webview_data_dir(shell::App& app) {
  auto base = app.app_data_dir();
  return (base ? *base : std::filesystem::path(".")) / "webview";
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

  auto tray_state = init_tray_state(webapp_tray_config(display_name), settings_dir(app.app_data_dir()));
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
  host->session = std::make_shared<SessionContext>(shell_session_context(
      app, cookie_file, std::string(kMainWindowLabel), [&app] { request_show_main_window(app); }));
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

  std::shared_ptr<SessionContext> session = host->session;
  // The session context holds the tray state, so the hook the tray state keeps refers back to the
  // session weakly; the host keeps the session alive for as long as the application lives.
  state->set_before_quit_hook([weak = std::weak_ptr<SessionContext>(session)] {
    if (auto live = weak.lock()) persist_now(*live);
  });

  // The restore makes the first navigation, once the stored cookies are in the web view.
  auto restore_view = std::make_shared<LoadingPageGate>(std::make_shared<ShellSessionWebView>(app, window),
                                                        app.state_or_create<LoadingPageShown>());
  spawn_or_panic(app, kRestoreThread, [session, restore_view, start_url = host->base_url->get()] {
    run_cookie_restore(*session, restore_view, start_url);
  });

  app.listen(std::string(kTrayActionEvent), [&app](const std::string& payload) { handle_tray_action(app, payload); });
  return ok();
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
  const Url base_url = host->base_url->get();
  if (should_redirect_after_sign_in(host->provider, url_text, base_url)) {
    spawn_or_panic(app, kSignInRedirectThread,
                   [session = host->session, base_url] { post_sign_in_redirect(*session, base_url); });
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
    if (is_auth_popup(host->provider, url_text)) {
      // Sign-in pop-ups stay inside the main web view, where the session is.
      spawn_or_panic(app, kAuthWindowThread,
                     [session = host->session, url_text] { auth_window_redirect(*session, url_text); });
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
  if (!host || !should_save_on_page_load(host->provider, event, url_text)) return;
  auto url = Url::parse(url_text);
  if (!url) return;
  switch_region_host(app.state<TrayBaseState>().get(), host->provider, *host->base_url, url->host());
  spawn_or_panic(app, kSaveOnAuthThread,
                 [session = host->session, webview = std::make_shared<ShellSessionWebView>(app, window)] {
                   save_on_auth(*session, webview);
                 });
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
  if (payload == "refresh") {
    navigate_main(app, host->base_url->get());
  } else if (payload == "sign-out") {
    spawn_or_panic(app, kSignOutThread, [session = host->session, base_url = host->base_url->get()] {
      sign_out_session(*session, base_url);
    });
  }
}

void handle_exit_request(shell::App& app, shell::ExitRequest& request) {
  auto host = host_of(app);
  if (!host) return;
  // The save lists the cookies through the UI thread, so it runs on the "exit-persist" thread
  // while the loop keeps turning.
  request.prevent_exit =
      decide_exit_request(*host->session, *app.state_or_create<ExitSequence>()) == ExitVerdict::refuse;
}

}  // namespace lumaro
