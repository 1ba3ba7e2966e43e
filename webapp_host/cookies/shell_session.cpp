#include "webapp_host/cookies/shell_session.h"

#include <utility>

namespace lumaro {
namespace {

// Names the wait in a time-out error; the routines' log lines say what was being done.
constexpr std::string_view kUiWait = "wait for the web view";

}  // namespace

Result<std::vector<WebViewCookie>> ShellSessionWebView::list_cookies() { return window_.cookies().list_cookies(); }

Status ShellSessionWebView::navigate(const std::string& url) {
  shell::Window* window = &window_;
  return shell::call_on_ui<void>(
      app_, [window, url](std::function<void(Status)> done) { done(window->navigate(url)); }, kUiAnswerLimit,
      kUiWait);
}

Status ShellSessionWebView::delete_cookie(const WebViewCookie& cookie) { return window_.delete_cookie(cookie); }

Status ShellSessionWebView::clear_browsing_data() {
  shell::Window* window = &window_;
  return shell::call_on_ui<void>(
      app_, [window](std::function<void(Status)> done) { window->clear_browsing_data(std::move(done)); },
      kUiAnswerLimit, kUiWait);
}

Status ShellSessionWebView::post_to_ui(std::function<void()> task) { return app_.post_to_ui(std::move(task)); }

void ShellSessionWebView::add_cookies(std::vector<WebViewCookie> cookies,
                                      std::function<void(std::vector<Status>)> done) {
  window_.add_cookies(std::move(cookies), std::move(done));
}

std::shared_ptr<SessionWebView> find_session_web_view(shell::App& app, const std::string& label) {
  shell::Window* window = nullptr;
  if (app.on_ui_thread()) {
    window = app.window(label);
  } else {
    auto found = shell::call_on_ui<shell::Window*>(
        app, [&app, label](std::function<void(Result<shell::Window*>)> done) { done(app.window(label)); },
        kUiAnswerLimit, kUiWait);
    if (found) window = *found;
  }
  if (window == nullptr) return nullptr;
  return std::make_shared<ShellSessionWebView>(app, *window);
}

SessionContext shell_session_context(shell::App& app, std::shared_ptr<CookieFile> cookie_file, std::string main_label,
                                     std::function<void()> show_main_window) {
  SessionContext context;
  context.cookie_file = std::move(cookie_file);
  context.quit = app.state_or_create<QuitFlag>();
  context.tray_state = app.state<TrayBaseState>();
  context.main_web_view = [&app, main_label] { return find_session_web_view(app, main_label); };
  context.show_main_window = std::move(show_main_window);
  context.request_exit = [&app](int code) { app.request_exit(code); };
  context.spawn = [&app](const std::string& name, std::function<void()> work) {
    return app.spawn_worker(name, std::move(work));
  };
  return context;
}

}  // namespace lumaro
