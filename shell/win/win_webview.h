// The WebView2 part of a window: the environment, the controller and every event of the view.
// Internal to shell/win/.
#pragma once

#include "shell/win/com.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace lumaro::shell::win {

class WinWindow;

class WebView {
 public:
  explicit WebView(WinWindow& window);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Starts creating the environment and the controller; they arrive later on the UI thread. When
  // the runtime is missing the window is told (show_runtime_missing) instead.
  void start();
  // The same with `create` asking for the environment in place of the loader's
  // CreateCoreWebView2EnvironmentWithOptions, given the data folder (null: the default one), the
  // options and the completion. Tests stand in for the runtime with it.
  using CreateEnvironment =
      std::function<HRESULT(PCWSTR data_dir, ICoreWebView2EnvironmentOptions*,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>;
  void start(const CreateEnvironment& create);

  Status navigate(const std::string& url);
  Status reload();
  Status evaluate_script(const std::string& script, ScriptWorld world);
  Status zoom(Zoom how);
  Status click_notification(uint64_t id);
  double zoom_factor() const { return zoom_; }
  Status set_zoom_factor(double factor);
  void clear_browsing_data(std::function<void(Status)> done);
  void list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done);
  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done);
  void delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done);

  void set_bounds(RECT bounds);
  void set_visible(bool visible);
  void set_background(Rgba colour);
  void move_focus();
  bool missing() const { return state_ == State::missing; }

 private:
  enum class State { starting, ready, missing };
  // Runs `task` once the view is ready, at once when it is; with an error text when it never will be.
  void when_ready(std::function<void(const std::string* error)> task);
  void on_environment(HRESULT result, ICoreWebView2Environment* environment);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller);
  void give_up(const std::string& cause, bool runtime_missing);
  void register_events();
  void serve_app_page(ICoreWebView2WebResourceRequestedEventArgs* args);
  std::string wrap_app_script(const std::string& source) const;
  std::string bootstrap_script() const;

  WinWindow& window_;
  // The start-up completions hold this weakly: the engine may deliver them after the window has
  // freed the view, and the destructor resets it first.
  std::shared_ptr<WebView*> self_ = std::make_shared<WebView*>(this);
  State state_ = State::starting;
  std::string error_;
  HMODULE loader_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::vector<EventRegistration> registrations_;
  std::deque<std::function<void(const std::string*)>> pending_;
  double zoom_ = 1.0;
  std::optional<RECT> bounds_;
  bool visible_ = true;
  // A document's own-origin loads must not be reported twice: the last navigation's id.
  uint64_t navigation_ = 0;
  std::string navigation_url_;
  // The state watch of each download in progress; one that has ended goes at the next download
  // or with the view, never inside its own handler.
  struct DownloadWatch {
    EventRegistration registration;
    bool finished = false;
  };
  std::vector<std::shared_ptr<DownloadWatch>> downloads_;
  // The page's notifications that are shown, by an id of the program's, with the watch of their
  // close; one the page has closed goes at the next notification or with the view, never inside
  // its own handler.
  struct ShownNotification {
    ComPtr<ICoreWebView2Notification> notification;
    EventRegistration close_requested;
    bool closed = false;
  };
  std::map<uint64_t, ShownNotification> notifications_;
  uint64_t last_notification_ = 0;
};

// The cookie manager of a view. Error: "ICoreWebView2_2: {cause}" or "CookieManager: {cause}".
Result<ComPtr<ICoreWebView2CookieManager>> cookie_manager_of(const ComPtr<ICoreWebView2>& view);

// Makes `cookie` with `manager`, sets what it has of expiry, HttpOnly, Secure and same-site, and
// adds it. The first step that fails ends the work on the cookie; the error names that step
// (CreateCookie, SetExpires, SetIsHttpOnly, SetIsSecure, SetSameSite, AddOrUpdateCookie) and the
// cookie, as cookie_step_failure does.
Status add_cookie(ICoreWebView2CookieManager& manager, const WebViewCookie& cookie);

}  // namespace lumaro::shell::win
