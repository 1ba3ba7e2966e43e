// The session routines' collaborators made from the desktop shell: the main window's web view as a
// `SessionWebView`, and a `SessionContext` that reaches the application through its handle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"
#include "webapp_host/cookies/session.h"

namespace lumaro {

// How long a worker waits for the UI thread to answer one web view request.
inline constexpr std::chrono::milliseconds kUiAnswerLimit{20000};

// A window's web view for the session routines. The shell keeps every window object until the
// event loop ends, so holding its address is safe on any thread.
class ShellSessionWebView final : public SessionWebView {
 public:
  ShellSessionWebView(shell::App& app, shell::Window& window) : app_(app), window_(window) {}

  Result<std::vector<WebViewCookie>> list_cookies() override;
  Status navigate(const std::string& url) override;
  Status delete_cookie(const WebViewCookie& cookie) override;
  Status clear_browsing_data() override;
  Status post_to_ui(std::function<void()> task) override;
  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(std::vector<Status>)> done) override;

 private:
  shell::App& app_;
  shell::Window& window_;
};

// The web view of the window labelled `label`, or null when there is none. Any thread: a worker
// asks the UI thread and waits for the answer.
std::shared_ptr<SessionWebView> find_session_web_view(shell::App& app, const std::string& label);

// The context for this application: its cookie file, quit flag and tray state, the window labelled
// `main_label`, its workers and exit requests. `show_main_window` shows and focuses that window
// from any thread. Call after the tray state has been registered.
SessionContext shell_session_context(shell::App& app, std::shared_ptr<CookieFile> cookie_file, std::string main_label,
                                     std::function<void()> show_main_window);

}  // namespace lumaro
