#include "webapp_host/app_host.h"

#include <cmath>
#include <limits>

#include "base/fs.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/paths.h"
#include "base/wide.h"
#include "webapp_host/cookies/cookie_file.h"
#include "webapp_host/cookies/shell_session.h"
#include "webapp_host/page_scripts.h"
#include "webapp_host/provider_hosts.h"

namespace lumaro {
namespace {

// The main web view as the cookie restore sees it: its navigation, the first one away from the
// loading page, waits until that page has committed. Everything else passes straight through.
class LoadingPageGate final : public SessionWebView {
 public:
  LoadingPageGate(std::shared_ptr<SessionWebView> webview, OneShot<bool> committed)
      : webview_(std::move(webview)), committed_(std::move(committed)) {}

  Result<std::vector<WebViewCookie>> list_cookies() override { return webview_->list_cookies(); }
  std::optional<uint64_t> change_count() const override { return webview_->change_count(); }
  Status navigate(const std::string& url) override {
    // Committed, or waited for long enough: the navigation goes ahead. Given up on because the
    // application is ending: there is nothing left to navigate.
    auto committed = committed_.receive_for(kLoadingPageWait);
    if (!committed && committed.error() == ReceiveError::abandoned) return ok();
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
  OneShot<bool> committed_;
};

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
      downloads_(app, descriptor_.display_name),
      open_loading_page_(loading_page_committed_.sender()) {}

Result<std::shared_ptr<WebAppHost>> WebAppHost::create(shell::App& app, AppDescriptor descriptor) {
  std::shared_ptr<WebAppHost> host(new WebAppHost(app, std::move(descriptor)));
  LUMARO_TRY(host->setup());
  return host;
}

Status WebAppHost::setup() {
  const Provider& provider = descriptor_.provider;
  const Result<std::filesystem::path> data_dir = app_.app_data_dir();

  tray_state_ =
      LUMARO_TRY(init_tray_state(webapp_tray_config(descriptor_.display_name), settings_dir(data_dir)));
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
  permissions_ = std::make_shared<MediaPermissions>(app_, provider, descriptor_.display_name, tray_state_);
  notifications_ = std::make_shared<PageNotifications>(app_, window_);
  recovery_ = std::make_shared<PageRecovery>(app_, base_url_);
  chrome_ = std::make_unique<ChromeActions>(app_, window_, base_url_, *recovery_);
  exit_ = std::make_unique<ExitSequence>(session_);

  const std::filesystem::path webview_dir = (data_dir ? *data_dir : std::filesystem::path(".")) / "webview";
  (void)make_directories(webview_dir);
  shell::WindowOptions options = main_window_options(descriptor_, webview_dir);
  // Held weakly: once the host is gone at the end, the window gives the engine's own answers.
  options.client = weak_from_this();
  shell::Window* const created = LUMARO_TRY(app_.create_window(std::move(options)));
  shell::Window& window = *created;
  (void)window.set_decorations(false);
  (void)window.set_shadow(true);
  (void)window.set_background_color(shell::Rgba{255, 255, 255, 255});
  // The remembered zoom, size and place, before anything shows the window.
  memory_->apply_at_start(app_, window);

  tray_ = make_tray();
  LUMARO_TRY(tray_->create_tray(app_, descriptor_.display_name));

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
      std::make_shared<ShellSessionWebView>(proxy_, std::string(kMainWindowLabel)), loading_page_committed_);
  spawn_or_panic(kRestoreThread, [session = session_, restore_view, start_url = base_url_->get()] {
    run_cookie_restore(*session, restore_view, start_url);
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

std::shared_ptr<Tray> WebAppHost::make_tray() {
  Tray::Parts parts;
  parts.state = tray_state_;
  parts.quit = quit_;
  parts.window = window_;
  parts.proxy = proxy_;
  parts.version = descriptor_.version;
  parts.launch_at_login = descriptor_.launch_at_login;
  parts.launch_at_login_state = descriptor_.launch_at_login_state;
  parts.updates = descriptor_.updates;
  parts.on_extra_item = [weak = weak_from_this()](std::string_view id) {
    if (auto host = weak.lock()) host->handle_extra_item(id);
  };
  return std::make_shared<Tray>(std::move(parts));
}

void WebAppHost::spawn_or_panic(std::string_view name, std::function<void()> work) {
  if (!proxy_->spawn(std::string(name), std::move(work))) panic("failed to spawn thread");
}

bool WebAppHost::on_navigation(const std::string& url_text) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // Refused before any request is sent, and never acted on: any frame can navigate there. Nothing
  // else is decided here, since this may be any frame's navigation.
  auto url = Url::parse(url_text);
  return !url || !parse_chrome_action(*url);
}

void WebAppHost::on_main_frame_committed(const std::string& url_text) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->on_main_frame_committed(url_text);
  auto url = Url::parse(url_text);
  // Refused above, so never committed; and never acted on, whatever reports it.
  if (!url || parse_chrome_action(*url)) return;
  // The application's own pages are no provider pages: no region, no sign-in.
  if (is_app_page(url_text)) {
    // The loading page is the web view's document now, and the engine draws it until the next
    // page commits; the navigation to the calendar may start (the restore waits for this).
    if (open_loading_page_) open_loading_page_->send(true);
    return;
  }
  const Provider& provider = descriptor_.provider;
  if (!url->host().empty()) switch_region_host(tray_state_.get(), provider, *base_url_, url->host());
  const Url base_url = base_url_->get();
  if (should_redirect_after_sign_in(provider, url_text, base_url)) {
    spawn_or_panic(kSignInRedirectThread,
                   [session = session_, base_url] { post_sign_in_redirect(*session, base_url); });
  }
}

void WebAppHost::on_new_window(const std::string& url_text) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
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
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  evaluate_page_scripts(window);
  recovery_->on_page_load(window, event, url_text);
  if (event != shell::PageLoadEvent::finished) return;
  // Only a page that really loaded can be a provider page worth saving the session for.
  if (window.label() == kMainWindowLabel && recovery_->page_failed()) return;
  if (!should_save_on_page_load(descriptor_.provider, event, url_text)) return;
  auto url = Url::parse(url_text);
  if (!url) return;
  switch_region_host(tray_state_.get(), descriptor_.provider, *base_url_, url->host());
  spawn_or_panic(kSaveOnAuthThread,
                 [session = session_, webview = std::make_shared<ShellSessionWebView>(
                                          proxy_, window.label())] { save_on_auth(*session, webview); });
}

void WebAppHost::on_app_message(const std::string& message) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  chrome_->on_app_message(message);
}

std::string WebAppHost::on_download_requested(const shell::DownloadRequest& request) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return downloads_.on_download_requested(request);
}

void WebAppHost::on_download_finished(const shell::DownloadFinished& finished) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  downloads_.on_download_finished(finished);
}

void WebAppHost::on_permission(shell::PermissionRequest request) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  permissions_->on_permission(std::move(request));
}

void WebAppHost::on_notification(const shell::WebNotification& notification) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  notifications_->on_notification(notification);
}

void WebAppHost::on_notification_closed(uint64_t id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  notifications_->on_notification_closed(id);
}

void WebAppHost::on_shortcut(shell::Shortcut shortcut) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  chrome_->on_shortcut(shortcut);
}

void WebAppHost::handle_extra_item(std::string_view id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (id == "refresh") {
    chrome_->perform(ChromeAction::refresh, base_url_->get());
  } else if (id == "sign-out") {
    spawn_or_panic(kSignOutThread, [session = session_, base_url = base_url_->get()] {
      sign_out_session(*session, base_url);
    });
  }
}

void WebAppHost::handle_exit_request(shell::ExitRequest& request) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  exit_->on_exit_request(request);
}

void WebAppHost::on_load_failed(shell::Window& window, const shell::LoadError& error) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->on_load_failed(window, error);
}

void WebAppHost::on_restarted(shell::Window&) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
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

void WebAppHost::on_process_ended(shell::Window& window, shell::ProcessEnd how) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->on_process_ended(window, how);
}

void WebAppHost::on_responsiveness(shell::Window& window, shell::Responsiveness state) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->on_responsiveness(window, state);
}

void WebAppHost::on_network_changed(bool available) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->on_network_changed(available);
}

void WebAppHost::on_window_shown(shell::Window& window) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->on_window_shown(window);
}

void WebAppHost::handle_second_instance(shell::App& app, InstanceCommand command) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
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
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  recovery_->shutdown();
  // No page will be shown any more: a restore waiting for one goes on and finds the loop gone.
  open_loading_page_.reset();
}

}  // namespace lumaro
