#include "webapp_host/cookies/shell_session.h"

#include <utility>

namespace lumaro {
namespace {

// Names the wait in an error; the routines' log lines say what was being done.
constexpr std::string_view kUiWait = "wait for the web view";

// Runs `act` with the window labelled `label` on the UI thread and waits for its answer.
template <class T>
Result<T> with_window(shell::AppProxy& proxy, const std::string& label,
                      std::function<void(shell::Window&, std::function<void(Result<T>)>)> act) {
  return shell::call_on_ui<T>(
      proxy,
      [label, act = std::move(act)](shell::App& app, std::function<void(Result<T>)> done) {
        shell::Window* window = app.window(label);
        if (window == nullptr) {
          done(fail("no web view"));
          return;
        }
        // `act` takes over `done` and must see that it is called, at once or from a later
        // callback; otherwise the worker gets no answer.
        act(*window, std::move(done));
      },
      shell::kUiAnswerLimit, kUiWait);
}

}  // namespace

Result<std::vector<WebViewCookie>> ShellSessionWebView::list_cookies() {
  return with_window<std::vector<WebViewCookie>>(
      *proxy_, label_, [](shell::Window& window, auto done) { window.list_cookies(std::move(done)); });
}

Status ShellSessionWebView::navigate(const std::string& url) {
  // `url` is captured by value because the task may outlive a caller that stopped waiting.
  return with_window<void>(*proxy_, label_,
                           [url](shell::Window& window, auto done) { done(window.navigate(url)); });
}

Status ShellSessionWebView::delete_cookie(const WebViewCookie& cookie) {
  return with_window<void>(*proxy_, label_, [cookie](shell::Window& window, auto done) {
    window.delete_cookie(cookie, std::move(done));
  });
}

Status ShellSessionWebView::clear_browsing_data() {
  return with_window<void>(
      *proxy_, label_, [](shell::Window& window, auto done) { window.clear_browsing_data(std::move(done)); });
}

Status ShellSessionWebView::post_add_cookies(std::vector<WebViewCookie> cookies,
                                             std::function<void(CookieStatuses)> done) {
  return proxy_->post(
      [label = label_, cookies = std::move(cookies), done = std::move(done)](shell::App& app) mutable {
        shell::Window* window = app.window(label);
        if (window == nullptr) {
          done(every_cookie_failed(cookies, "no web view"));
          return;
        }
        window->add_cookies(std::move(cookies), std::move(done));
      });
}

std::shared_ptr<SessionWebView> find_session_web_view(const std::shared_ptr<shell::AppProxy>& proxy,
                                                      const std::string& label) {
  auto found = shell::call_on_ui<bool>(
      *proxy,
      [label](shell::App& app, std::function<void(Result<bool>)> done) {
        done(app.window(label) != nullptr);
      },
      shell::kUiAnswerLimit, kUiWait);
  // Null also covers a UI thread that did not answer in time, not just a missing window.
  if (!found || !*found) return nullptr;
  return std::make_shared<ShellSessionWebView>(proxy, label);
}

}  // namespace lumaro
