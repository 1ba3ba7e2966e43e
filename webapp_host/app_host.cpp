#include "webapp_host/app_host.h"

#include <cmath>
#include <limits>
#include <ranges>

#include "base/fs.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/paths.h"
#include "base/wide.h"
#include "webapp_host/cookies/cookie_file.h"
#include "webapp_host/cookies/shell_session.h"
#include "webapp_host/downloads.h"
#include "webapp_host/media_permissions.h"
#include "webapp_host/page_scripts.h"
#include "webapp_host/provider_hosts.h"

namespace lumaro {
namespace {

// The main web view as the cookie restore sees it: its navigation, the first one away from the
// loading page, waits for that page to be shown. Everything else passes straight through.
class LoadingPageGate final : public SessionWebView {
 public:
  LoadingPageGate(std::shared_ptr<SessionWebView> webview, OneShot<bool> shown)
      : webview_(std::move(webview)), shown_(std::move(shown)) {}

  Result<std::vector<WebViewCookie>> list_cookies() override { return webview_->list_cookies(); }
  Status navigate(const std::string& url) override {
    // Shown, or waited for long enough: the navigation goes ahead. Given up on because the
    // application is ending: there is nothing left to navigate.
    auto shown = shown_.receive_for(kLoadingPageWait);
    if (!shown && shown.error() == ReceiveError::abandoned) return ok();
    return webview_->navigate(url);
  }
  Status delete_cookie(const WebViewCookie& cookie) override { return webview_->delete_cookie(cookie); }
  Status clear_browsing_data() override { return webview_->clear_browsing_data(); }
  Status post_add_cookies(std::vector<WebViewCookie> cookies,
                          std::function<void(CookieStatuses)> done) override {
    return webview_->post_add_cookies(std::move(cookies), std::move(done));
  }

 private:
  std::shared_ptr<SessionWebView> webview_;
  OneShot<bool> shown_;
};

// Loads `url` in the main web view on the loop's next turn; from any thread.
void post_main_navigation(shell::AppProxy& proxy, std::string url) {
  (void)proxy.post([url = std::move(url)](shell::App& app) {
    if (shell::Window* window = app.window(kMainWindowLabel)) (void)window->navigate(url);
  });
}

void evaluate_page_scripts(shell::Window& window) {
  (void)window.evaluate_script(std::string(FONT_FIX_SCRIPT), shell::ScriptWorld::page);
  (void)window.evaluate_script(std::string(TOOLBAR_HIDE_SCRIPT), shell::ScriptWorld::page);
  (void)window.evaluate_script(std::string(WINDOW_CHROME_SCRIPT), shell::ScriptWorld::app);
}

// Saves cut short by a kill leave their temporary files behind, and one of cookies.json may hold a
// session the user has signed out of since. Only one instance uses the folder, whatever the session
// (the shell holds the folder's lock before setup), so the temporary files of every other process
// are stale; this process's own name is left alone all the same.
void remove_stale_save_temporaries(const CookieFile& cookie_file,
                                   const std::filesystem::path& settings_path) {
  Result<size_t> cookies = cookie_file.remove_temporaries(KeepTemporaries::of_this_process);
  Result<size_t> settings = remove_stale_temporaries(
      settings_path.parent_path(), path_utf8(settings_path.filename()), KeepTemporaries::of_this_process);
  // One line at most: the start goes on either way.
  if (!cookies) {
    log_line("[lumaro] remove stale temporary files: " + cookies.error());
  } else if (!settings) {
    log_line("[lumaro] remove stale temporary files: " + settings.error());
  }
}

shell::WindowOptions main_window_options(const AppDescriptor& descriptor, std::filesystem::path data_dir) {
  shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = descriptor.display_name;
  options.page = std::string(kStartPage);
  options.width = kMainWindowWidth;
  options.height = kMainWindowHeight;
  options.visible = false;
  options.resizable = true;
  options.user_agent = std::string(kUserAgent);
  options.data_dir = std::move(data_dir);
  options.scripts = {
      {std::string(FONT_FIX_SCRIPT), shell::UserScript::Frames::all},
      {std::string(TOOLBAR_HIDE_SCRIPT), shell::UserScript::Frames::all},
      // Out of the page's reach: only the bar's own buttons can act on the window.
      {std::string(WINDOW_CHROME_SCRIPT), shell::UserScript::Frames::main_only, shell::ScriptWorld::app}};
  // Calendar reminders are web notifications of the provider's pages.
  options.notification_origins = {"https://" + descriptor.provider.global_web_host,
                                  "https://" + descriptor.provider.china_web_host};
  options.drag_strip = {kChromeBarHeight, kChromeButtonCount * kChromeButtonWidth};
  return options;
}

}  // namespace

WebAppHost::WebAppHost(shell::App& app, AppDescriptor descriptor)
    : app_(app),
      proxy_(app.proxy()),
      descriptor_(std::move(descriptor)),
      quit_(std::make_shared<QuitFlag>()),
      recovery_([](std::string_view line) { log_line(line); }),
      open_loading_page_(loading_page_shown_.sender()) {}

Result<std::shared_ptr<WebAppHost>> WebAppHost::create(shell::App& app, AppDescriptor descriptor) {
  std::shared_ptr<WebAppHost> host(new WebAppHost(app, std::move(descriptor)));
  if (auto status = host->setup(); !status) return std::unexpected(status.error());
  return host;
}

Status WebAppHost::setup() {
  const Provider& provider = descriptor_.provider;
  const Result<std::filesystem::path> data_dir = app_.app_data_dir();

  auto tray_state = init_tray_state(webapp_tray_config(descriptor_.display_name), settings_dir(data_dir));
  if (!tray_state) return std::unexpected(tray_state.error());
  tray_state_ = *tray_state;
  window_ = std::make_shared<WindowBehaviour>(tray_state_, quit_, proxy_, app_.arguments());
  memory_ = std::make_shared<WindowMemory>(tray_state_, proxy_);

  auto start = Url::parse(descriptor_.start_url);
  if (!start) start = Url::parse("https://" + provider.global_web_host);
  if (!start) panic("fallback: neither the start URL nor the provider's web host is an address");

  // Resolved once: the cookie file is used from worker threads, which must not reach the shell.
  cookie_file_ = std::make_shared<CookieFile>(provider, [data_dir] { return data_dir; });
  remove_stale_save_temporaries(*cookie_file_, tray_state_->settings_path);
  base_url_ = std::make_shared<BaseUrl>(
      choose_start_url(provider, tray_state_.get(), *start, cookie_file_->stored_region_hint()));

  session_ = make_session_context();

  const std::filesystem::path webview_dir = (data_dir ? *data_dir : std::filesystem::path(".")) / "webview";
  (void)make_directories(webview_dir);
  shell::WindowOptions options = main_window_options(descriptor_, webview_dir);
  options.callbacks = web_view_callbacks();
  auto created = app_.create_window(std::move(options));
  if (!created) return std::unexpected(created.error());
  shell::Window& window = **created;
  (void)window.set_decorations(false);
  (void)window.set_shadow(true);
  (void)window.set_background_color(shell::Rgba{255, 255, 255, 255});
  // The remembered zoom, size and place, before anything shows the window.
  memory_->apply_at_start(app_, window);

  tray_ = make_tray();
  if (auto created = tray_->create_tray(app_, descriptor_.display_name); !created) return created;

  window_->apply_settings_at_start(app_);
  // The window is always opaque at start; a stored translucency is written back as full.
  tray_state_->with_settings([&](PersistedSettings& settings) {
    if (std::abs(settings.opacity - 1.0) > std::numeric_limits<double>::epsilon()) {
      settings.opacity = 1.0;
      (void)save_settings(tray_state_->settings_path, settings);
    }
  });
  window_->apply_opacity(app_, 1.0);

  // The session holds the tray state, so the hook the tray state keeps refers back to the session
  // weakly; the host keeps the session alive for as long as the application lives.
  tray_state_->set_before_quit_hook([weak = std::weak_ptr<SessionContext>(session_)] {
    if (auto live = weak.lock()) persist_now(*live);
  });

  // The restore makes the first navigation, once the stored cookies are in the web view.
  auto restore_view = std::make_shared<LoadingPageGate>(
      std::make_shared<ShellSessionWebView>(proxy_, std::string(kMainWindowLabel)), loading_page_shown_);
  spawn_or_panic(kRestoreThread, [session = session_, restore_view, start_url = base_url_->get()] {
    run_cookie_restore(*session, restore_view, start_url);
  });

  app_.listen(std::string(kTrayActionEvent), [weak = weak_from_this()](const std::string& payload) {
    if (auto host = weak.lock()) host->handle_tray_action(payload);
  });
  return ok();
}

std::shared_ptr<SessionContext> WebAppHost::make_session_context() const {
  // Only shared handles: every worker the session starts keeps a copy.
  auto session = std::make_shared<SessionContext>();
  session->cookie_file = cookie_file_;
  session->quit = quit_;
  session->tray_state = tray_state_;
  session->main_web_view = [proxy = proxy_] {
    return find_session_web_view(proxy, std::string(kMainWindowLabel));
  };
  session->show_main_window = [window = window_] { (void)window->request_show_main_window(); };
  session->request_exit = [proxy = proxy_](int code) {
    (void)proxy->post([code](shell::App& app) { app.request_exit(code); });
  };
  session->spawn = spawn_through(proxy_);
  session->sleep = [proxy = proxy_](std::chrono::milliseconds duration) { return proxy->wait_for(duration); };
  session->stop = proxy_->stop_token();
  return session;
}

std::shared_ptr<Tray> WebAppHost::make_tray() const {
  Tray::Parts parts;
  parts.state = tray_state_;
  parts.quit = quit_;
  parts.window = window_;
  parts.proxy = proxy_;
  parts.version = descriptor_.version;
  parts.launch_at_login = descriptor_.launch_at_login;
  parts.launch_at_login_state = descriptor_.launch_at_login_state;
  parts.updates = descriptor_.updates;
  return std::make_shared<Tray>(std::move(parts));
}

shell::WebViewCallbacks WebAppHost::web_view_callbacks() {
  // Each callback finds the host gone once the application is ending, and then does the default.
  std::weak_ptr<WebAppHost> weak = weak_from_this();
  shell::WebViewCallbacks callbacks;
  callbacks.navigation = [weak](const std::string& url) {
    auto host = weak.lock();
    return host ? host->on_navigation(url) : true;
  };
  callbacks.main_frame_committed = [weak](const std::string& url) {
    if (auto host = weak.lock()) host->on_main_frame_committed(url);
  };
  callbacks.new_window = [weak](const std::string& url) {
    if (auto host = weak.lock()) host->on_new_window(url);
  };
  callbacks.page_load = [weak](shell::Window& window, shell::PageLoadEvent event, const std::string& url) {
    if (auto host = weak.lock()) host->on_page_load(window, event, url);
  };
  callbacks.page_drawn = [weak](shell::Window& window) {
    if (auto host = weak.lock()) host->on_page_drawn(window);
  };
  callbacks.app_message = [weak](const std::string& message) {
    if (auto host = weak.lock()) host->on_app_message(message);
  };
  callbacks.download_requested = [weak](const shell::DownloadRequest& request) {
    auto host = weak.lock();
    return host ? host->on_download_requested(request) : std::string();
  };
  callbacks.download_finished = [weak](const shell::DownloadFinished& finished) {
    if (auto host = weak.lock()) host->on_download_finished(finished);
  };
  callbacks.permission = [weak](shell::PermissionRequest request) {
    if (auto host = weak.lock()) host->on_permission_request(std::move(request));
  };
  callbacks.web_notification = [weak](const shell::WebNotification& notification) {
    if (auto host = weak.lock()) host->on_web_notification(notification);
  };
  callbacks.web_notification_closed = [weak](uint64_t id) {
    if (auto host = weak.lock()) host->on_web_notification_closed(id);
  };
  callbacks.shortcut = [weak](shell::Shortcut shortcut) {
    if (auto host = weak.lock()) host->on_shortcut(shortcut);
  };
  callbacks.load_failed = [weak](shell::Window& window, const shell::LoadError& error) {
    if (auto host = weak.lock()) host->on_load_failed(window, error);
  };
  callbacks.web_process_terminated = [weak](shell::Window& window, shell::ProcessEnd how) {
    if (auto host = weak.lock()) host->on_web_process_terminated(window, how);
  };
  callbacks.web_view_restarted = [weak](shell::Window&) {
    if (auto host = weak.lock()) host->on_web_view_restarted();
  };
  callbacks.web_process_responsiveness = [weak](shell::Window& window, shell::Responsiveness state) {
    if (auto host = weak.lock()) host->on_web_process_responsiveness(window, state);
  };
  return callbacks;
}

void WebAppHost::spawn_or_panic(std::string_view name, std::function<void()> work) {
  if (!proxy_->spawn(std::string(name), std::move(work))) panic("failed to spawn thread");
}

bool WebAppHost::on_navigation(const std::string& url_text) {
  // Refused before any request is sent, and never acted on: any frame can navigate there. Nothing
  // else is decided here, since this may be any frame's navigation.
  auto url = Url::parse(url_text);
  return !url || !parse_chrome_action(*url);
}

void WebAppHost::on_main_frame_committed(const std::string& url_text) {
  // The start of a load the page began itself may still name the page before it; the commit names
  // the page the view now shows, which a second crash's Try Again loads.
  page_url_ = url_text;
  auto url = Url::parse(url_text);
  // Refused above, so never committed; and never acted on, whatever reports it.
  if (!url || parse_chrome_action(*url)) return;
  // The application's own pages are no provider pages: no region, no sign-in.
  if (is_app_page(url_text)) return;
  const Provider& provider = descriptor_.provider;
  if (!url->host().empty()) switch_region_host(tray_state_.get(), provider, *base_url_, url->host());
  const Url base_url = base_url_->get();
  if (should_redirect_after_sign_in(provider, url_text, base_url)) {
    spawn_or_panic(kSignInRedirectThread,
                   [session = session_, base_url] { post_sign_in_redirect(*session, base_url); });
  }
}

void WebAppHost::on_new_window(const std::string& url_text) {
  const Provider& provider = descriptor_.provider;
  if (auto url = Url::parse(url_text)) {
    if (parse_chrome_action(*url)) return;
    if (!url->host().empty()) switch_region_host(tray_state_.get(), provider, *base_url_, url->host());
    if (is_auth_popup(provider, url_text)) {
      // Sign-in pop-ups stay inside the main web view, where the session is.
      spawn_or_panic(kAuthWindowThread,
                     [session = session_, url_text] { auth_window_redirect(*session, url_text); });
      return;
    }
  }
  if (url_text.starts_with("about:blank")) return;
  (void)app_.open_url(url_text);
}

void WebAppHost::on_page_load(shell::Window& window, shell::PageLoadEvent event,
                              const std::string& url_text) {
  evaluate_page_scripts(window);
  if (window.label() == kMainWindowLabel && event == shell::PageLoadEvent::started) {
    page_url_ = url_text;
    page_failed_ = false;
    page_loading_ = true;
  }
  if (event != shell::PageLoadEvent::finished) return;
  if (window.label() == kMainWindowLabel) {
    page_loading_ = false;
    if (pending_retry_) carry_out(*std::exchange(pending_retry_, std::nullopt));
  }
  // A load that failed reports its end too; only a page that really loaded ends a failure, and
  // only that can be a provider page worth saving the session for.
  if (window.label() == kMainWindowLabel) {
    if (page_failed_) return;
    recovery_.page_loaded(url_text);
    if (recovery_.episode() == 0) retry_episode_->store(0);
  }
  // A hidden window draws nothing, so for it a loaded page counts as shown.
  if (window_->should_start_hidden() && open_loading_page_) open_loading_page_->send(true);
  if (!should_save_on_page_load(descriptor_.provider, event, url_text)) return;
  auto url = Url::parse(url_text);
  if (!url) return;
  switch_region_host(tray_state_.get(), descriptor_.provider, *base_url_, url->host());
  spawn_or_panic(kSaveOnAuthThread,
                 [session = session_, webview = std::make_shared<ShellSessionWebView>(
                                          proxy_, window.label())] { save_on_auth(*session, webview); });
}

void WebAppHost::on_page_drawn(shell::Window&) {
  if (open_loading_page_) open_loading_page_->send(true);
}

void WebAppHost::on_app_message(const std::string& message) {
  if (auto action = parse_chrome_message(message)) perform_chrome_action(*action, base_url_->get());
}

std::string WebAppHost::on_download_requested(const shell::DownloadRequest& request) {
  auto destination = download_destination(app_.downloads_dir(), request.proposed_destination, request.url);
  if (!destination) {
    // The download is cancelled; its failure notification follows.
    log_line("[lumaro] " + destination.error());
    return {};
  }
  return path_utf8(*destination);
}

void WebAppHost::on_download_finished(const shell::DownloadFinished& finished) {
  std::optional<std::filesystem::path> path;
  if (finished.path) path = utf8_path(*finished.path);
  if (path) release_file_name(*path);
  DownloadNotice notice = download_notification(descriptor_.display_name, path, finished.success);
  (void)app_.notify(notice.title, notice.body);
}

void WebAppHost::on_permission_request(shell::PermissionRequest request) {
  auto url = Url::parse(request.origin_url);
  if (!url || url->scheme() != "https" || !is_provider_domain(descriptor_.provider, url->host()))
    return request.answer(false);
  const std::string host = ascii_lower(url->host());
  auto remembered = [&] {
    return tray_state_->with_settings(
        [&](PersistedSettings& settings) { return remembered_media_answer(settings, host); });
  };
  switch (request.permission) {
    case shell::Permission::notifications:
    case shell::Permission::screen:
      return request.answer(true);
    case shell::Permission::media_devices:
      return request.answer(remembered().value_or(false));
    case shell::Permission::media:
      break;
    case shell::Permission::other:
      return request.answer(false);
  }
  if (auto answer = remembered()) return request.answer(*answer);
  // One question per host: requests made while it is open wait for its answer.
  auto& waiting = media_questions_[host];
  waiting.push_back(std::move(request.answer));
  if (waiting.size() > 1) return;
  shell::App::Question question{descriptor_.display_name + " — Camera and Microphone",
                                host + " wants to use your camera and microphone.", "_Allow", "_Deny"};
  auto asked = app_.ask(std::move(question), [weak = weak_from_this(), host](std::optional<bool> allow) {
    if (auto self = weak.lock()) self->on_media_answer(host, allow);
  });
  if (!asked) {
    log_line("[lumaro] " + asked.error());
    on_media_answer(host, std::nullopt);
  }
}

void WebAppHost::on_media_answer(const std::string& host, std::optional<bool> allow) {
  // Only a choice is remembered: a box closed without one asks again next time.
  if (allow) {
    tray_state_->with_settings([&](PersistedSettings& settings) {
      remember_media_answer(settings, host, *allow);
      if (auto saved = save_settings(tray_state_->settings_path, settings); !saved)
        log_line("[lumaro] " + saved.error());
    });
  }
  auto waiting = media_questions_.extract(host);
  if (waiting.empty()) return;
  for (auto& answer : waiting.mapped()) answer(allow.value_or(false));
}

void WebAppHost::on_web_notification(const shell::WebNotification& notification) {
  // Notifications with one tag share a key, so that the newer one takes the older's place.
  std::string key =
      notification.tag.empty() ? "web-id:" + std::to_string(notification.id) : "web-tag:" + notification.tag;
  // The newer one of a tag replaces the older on the desktop even when the engine never closes the
  // older (WebView2 does not): left holding the key, the older would keep the newer's balloon up
  // after the page closed the newer.
  std::erase_if(web_notification_keys_, [&](const auto& entry) { return entry.second == key; });
  web_notification_keys_[notification.id] = key;
  shell::Notification shown{notification.title, notification.body};
  shown.key = std::move(key);
  shown.clickable = true;
  shown.on_action = [weak = weak_from_this(), id = notification.id](const std::string& action) {
    auto host = weak.lock();
    if (host && action == shell::Notification::kDefaultAction) host->on_web_notification_clicked(id);
  };
  (void)app_.notify(std::move(shown));
}

void WebAppHost::on_web_notification_closed(uint64_t id) {
  auto found = web_notification_keys_.find(id);
  if (found == web_notification_keys_.end()) return;
  std::string key = std::move(found->second);
  web_notification_keys_.erase(found);
  // The engine closes a notification just before it shows the newer one with the same tag; that
  // one takes its place on the desktop instead. So the key is withdrawn on the loop's next turn,
  // and only if no notification shown meanwhile holds it.
  (void)proxy_->post([weak = weak_from_this(), key = std::move(key)](shell::App& app) {
    auto host = weak.lock();
    if (!host || std::ranges::find(host->web_notification_keys_ | std::views::values, key) !=
                     std::ranges::end(host->web_notification_keys_ | std::views::values))
      return;
    (void)app.withdraw_notification(key);
  });
}

void WebAppHost::on_web_notification_clicked(uint64_t id) {
  window_->show_main_window(app_);
  if (shell::Window* window = app_.window(kMainWindowLabel)) {
    (void)window->click_web_notification(id);
  }
}

void WebAppHost::on_shortcut(shell::Shortcut shortcut) {
  auto zoom = [this](shell::Zoom how) {
    if (shell::Window* window = app_.window(kMainWindowLabel)) (void)window->zoom(how);
  };
  switch (shortcut) {
    case shell::Shortcut::refresh:
      perform_chrome_action(ChromeAction::refresh, base_url_->get());
      return;
    case shell::Shortcut::hide:
      (void)window_->request_hide_main_window();
      return;
    case shell::Shortcut::quit:
      app_.request_exit(0);
      return;
    case shell::Shortcut::zoom_in:
      zoom(shell::Zoom::in);
      return;
    case shell::Shortcut::zoom_out:
      zoom(shell::Zoom::out);
      return;
    case shell::Shortcut::zoom_reset:
      zoom(shell::Zoom::reset);
      return;
    case shell::Shortcut::print:
      // As the page's own print() does: the desktop's print dialog, with the page told before and
      // after (its print styles). Called in the application's world, where the page cannot have
      // replaced the function.
      if (shell::Window* window = app_.window(kMainWindowLabel))
        (void)window->evaluate_script("window.print()", shell::ScriptWorld::app);
      return;
  }
}

void WebAppHost::perform_chrome_action(ChromeAction action, const Url& base_url) {
  switch (action) {
    case ChromeAction::refresh:
      recovery_.refresh_asked();
      // The navigation that asked for this has not finished deciding yet; the new one starts later.
      spawn_or_panic("chrome-refresh",
                     [proxy = proxy_, url = base_url.text()] { post_main_navigation(*proxy, url); });
      return;
    case ChromeAction::close:
      (void)window_->request_hide_main_window();
      return;
    case ChromeAction::minimize:
    case ChromeAction::maximize:
      (void)proxy_->post([action](shell::App& app) {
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

void WebAppHost::handle_tray_action(std::string_view payload) {
  while (!payload.empty() && payload.front() == '"') payload.remove_prefix(1);
  while (!payload.empty() && payload.back() == '"') payload.remove_suffix(1);
  if (payload == "refresh") {
    recovery_.refresh_asked();
    post_main_navigation(*proxy_, base_url_->get().text());
  } else if (payload == "sign-out") {
    spawn_or_panic(kSignOutThread, [session = session_, base_url = base_url_->get()] {
      sign_out_session(*session, base_url);
    });
  }
}

void WebAppHost::handle_exit_request(shell::ExitRequest& request) {
  // The save lists the cookies through the UI thread, so it runs on the "exit-persist" thread
  // while the loop keeps turning.
  request.prevent_exit = decide_exit_request(*session_, exit_sequence_) == ExitVerdict::refuse;
}

void WebAppHost::on_load_failed(shell::Window& window, const shell::LoadError& error) {
  if (window.label() != kMainWindowLabel) return;
  page_failed_ = true;
  const uint64_t before = recovery_.episode();
  carry_out(recovery_.load_failed(error, base_url_->get()));
  if (recovery_.episode() != before) start_retry_timer();
}

void WebAppHost::on_web_view_restarted() {
  // As at start: the stored session first, then the calendar. The poll of the first restore goes
  // on meanwhile; the new view answers it once it is there.
  auto view = std::make_shared<ShellSessionWebView>(proxy_, std::string(kMainWindowLabel));
  auto spawned =
      proxy_->spawn(std::string(kRestoreThread), [session = session_, view, start_url = base_url_->get()] {
        (void)restore_stored_session(*session, view, start_url);
      });
  // Only an application that is ending refuses: there is nothing to restore for then.
  if (!spawned) log_line("[lumaro] " + spawned.error());
}

void WebAppHost::on_web_process_terminated(shell::Window& window, shell::ProcessEnd how) {
  if (window.label() != kMainWindowLabel) return;
  auto shown = window.is_visible();
  carry_out(recovery_.web_process_terminated(how, page_url_, base_url_->get(), shown && *shown));
  follow_hang();
}

void WebAppHost::on_web_process_responsiveness(shell::Window& window, shell::Responsiveness state) {
  if (window.label() != kMainWindowLabel) return;
  auto shown = window.is_visible();
  carry_out(recovery_.web_process_responsiveness(state, shown && *shown));
  follow_hang();
}

void WebAppHost::on_network_changed(bool available) { carry_out(recovery_.network_changed(available)); }

void WebAppHost::on_window_shown(shell::Window& window) {
  if (window.label() != kMainWindowLabel) return;
  carry_out(recovery_.window_shown());
  follow_hang();
}

bool WebAppHost::main_window_shown() {
  shell::Window* window = app_.window(kMainWindowLabel);
  if (window == nullptr) return false;
  auto visible = window->is_visible();
  return visible && *visible;
}

void WebAppHost::carry_out(const Recovery::Step& step) {
  if (step.what == Recovery::Step::Do::nothing) return;
  if (step.what == Recovery::Step::Do::retry && page_loading_) {
    pending_retry_ = step;
    return;
  }
  // On the loop's next turn: the engine is still inside the report of the failed load.
  (void)proxy_->post([step](shell::App& app) {
    shell::Window* window = app.window(kMainWindowLabel);
    if (window == nullptr) return;
    if (step.what == Recovery::Step::Do::reload) {
      (void)window->reload();
    } else {
      (void)window->navigate(step.url);
    }
  });
}

void WebAppHost::start_retry_timer() {
  const uint64_t episode = recovery_.episode();
  retry_episode_->store(episode);
  // The timer holds only shared handles; it ends with the episode, or at shutdown.
  auto timer = [proxy = proxy_, current = retry_episode_, episode, weak = weak_from_this()] {
    for (int attempt = 0; current->load() == episode; ++attempt) {
      const std::chrono::seconds pause = retry_delay(attempt);
      if (!proxy->wait_for(pause)) return;
      if (current->load() != episode) return;
      (void)proxy->post([weak, episode, pause](shell::App&) {
        if (auto host = weak.lock())
          host->carry_out(host->recovery_.retry_due(episode, pause, host->main_window_shown()));
      });
    }
  };
  // Without the timer the page still comes back when the network does, or on Try Again.
  (void)proxy_->spawn("page-retry", std::move(timer));
}

void WebAppHost::follow_hang() {
  const uint64_t hang = recovery_.hang();
  if (timed_hang_->exchange(hang) == hang || hang == 0) return;
  // No report need come when the hang reaches 30 s, nor when the reports stop: the timer looks.
  auto timer = [proxy = proxy_, current = timed_hang_, hang, weak = weak_from_this()] {
    while (current->load() == hang) {
      if (!proxy->wait_for(kHangCheckPeriod)) return;
      if (current->load() != hang) return;
      (void)proxy->post([weak, hang](shell::App&) {
        if (auto host = weak.lock()) {
          host->carry_out(host->recovery_.hang_due(hang, host->main_window_shown()));
          host->follow_hang();
        }
      });
    }
  };
  // Without the timer a hang still ends with its reports, and one that goes on is reloaded by the
  // next report after 30 s.
  (void)proxy_->spawn("page-hang", std::move(timer));
}

void WebAppHost::handle_second_instance(shell::App& app, InstanceCommand command) {
  switch (command) {
    case InstanceCommand::show:
      (void)window_->request_show_main_window();
      break;
    case InstanceCommand::toggle:
      window_->toggle_main_window(app);
      break;
    case InstanceCommand::quit:
      tray_->quit_application();
      break;
  }
}

void WebAppHost::shutdown() {
  retry_episode_->store(0);
  timed_hang_->store(0);
  // No page will be shown any more: a restore waiting for one goes on and finds the loop gone.
  open_loading_page_.reset();
}

}  // namespace lumaro
