// The session routines' collaborators made from the desktop shell: the main window's web view as a
// `SessionWebView` for worker threads, and the pieces of a `SessionContext` that reach the
// application through its proxy.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "webapp_host/cookies/session.h"

namespace lumaro {

// The web view of the window labelled `label`, for worker threads. It holds the application's
// proxy, never the window: every call finds the window by its label on the UI thread and waits
// (at most shell::kUiAnswerLimit) for the answer, and fails cleanly once the application has ended.
class ShellSessionWebView final : public SessionWebView {
 public:
  ShellSessionWebView(std::shared_ptr<shell::AppProxy> proxy, std::string label)
      : proxy_(std::move(proxy)), label_(std::move(label)) {}

  Result<std::vector<WebViewCookie>> list_cookies() override;
  std::optional<uint64_t> change_count() const override { return engine_cookie_changes().value(); }
  Status navigate(const std::string& url) override;
  Status delete_cookie(const WebViewCookie& cookie) override;
  Status clear_browsing_data() override;
  Status post_add_cookies(std::vector<WebViewCookie> cookies,
                          std::function<void(CookieStatuses)> done) override;

 private:
  std::shared_ptr<shell::AppProxy> proxy_;
  std::string label_;
};

// The web view of the window labelled `label`, or null when there is no such window (or the
// application has ended). Worker threads only.
std::shared_ptr<SessionWebView> find_session_web_view(const std::shared_ptr<shell::AppProxy>& proxy,
                                                      const std::string& label);

}  // namespace lumaro
