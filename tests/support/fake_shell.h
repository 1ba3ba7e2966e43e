// An in-memory desktop shell for tests: windows that record what was asked of them, a UI queue the
// test drains by hand, worker threads that run only when the test says so, and records of
// notifications, opened URLs and exit requests. Everything runs on the test's thread.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace lumaro::testing {

class FakeCookies final : public CookieSource {
 public:
  Result<std::vector<WebViewCookie>> list_cookies() override {
    ++list_calls;
    return cookies;
  }
  std::vector<WebViewCookie> cookies;
  int list_calls = 0;
};

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(shell::WindowOptions window_options)
      : options(std::move(window_options)), visible(options.visible), decorations(options.decorations) {}

  const std::string& label() const override { return options.label; }
  Status show() override { return record("show", [&] { visible = true; }); }
  Status hide() override { return record("hide", [&] { visible = false; }); }
  Result<bool> is_visible() override { return visible; }
  Status minimize() override { return record("minimize", [&] { minimized = true; }); }
  Status unminimize() override { return record("unminimize", [&] { minimized = false; }); }
  Status maximize() override { return record("maximize", [&] { maximized = true; }); }
  Status unmaximize() override { return record("unmaximize", [&] { maximized = false; }); }
  Result<bool> is_maximized() override {
    if (maximized_query_fails) return fail("is_maximized", "no answer");
    return maximized;
  }
  Status set_decorations(bool on) override { return record(on ? "decorations:on" : "decorations:off", [&] { decorations = on; }); }
  Status set_shadow(bool on) override { return record(on ? "shadow:on" : "shadow:off", [] {}); }
  Status set_background_color(shell::Rgba colour) override {
    return record("background", [&] { background = colour; });
  }
  Status set_always_on_top(bool on) override { return record(on ? "on-top:on" : "on-top:off", [&] { on_top = on; }); }
  Status set_focus() override { return record("focus", [] {}); }
  Status set_native_opacity(double opacity) override {
    calls.push_back("native-opacity");
    if (!native_opacity_available) return fail("opacity", "screen is not composited");
    native_opacity = opacity;
    return ok();
  }
  Status destroy() override { return record("destroy", [&] { destroyed = true; }); }
  Status navigate(const std::string& url) override { return record("navigate", [&] { navigations.push_back(url); }); }
  Status evaluate_script(const std::string& script) override {
    scripts.push_back(script);
    return ok();
  }
  Status zoom(shell::Shortcut how) override { return record("zoom", [&] { zooms.push_back(how); }); }
  void clear_browsing_data(std::function<void(Status)> done) override {
    calls.push_back("clear");
    cookie_source.cookies.clear();
    done(ok());
  }
  CookieSource& cookies() override { return cookie_source; }
  // Added cookies join the listed ones, replacing one with the same name, domain and path.
  void add_cookies(std::vector<WebViewCookie> added, std::function<void(std::vector<Status>)> done) override {
    calls.push_back("add-cookies");
    for (const WebViewCookie& cookie : added) {
      std::erase_if(cookie_source.cookies, [&](const WebViewCookie& c) { return same_slot(c, cookie); });
      cookie_source.cookies.push_back(cookie);
    }
    done(std::vector<Status>(added.size(), ok()));
  }
  Status delete_cookie(const WebViewCookie& cookie) override {
    deleted_cookies.push_back(cookie.name);
    std::erase_if(cookie_source.cookies, [&](const WebViewCookie& c) { return same_slot(c, cookie); });
    return ok();
  }

  shell::WindowOptions options;
  std::vector<std::string> calls;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  std::vector<shell::Shortcut> zooms;
  bool visible = false;
  bool decorations = true;
  bool minimized = false;
  bool maximized = false;
  bool maximized_query_fails = false;
  bool on_top = false;
  bool destroyed = false;
  bool native_opacity_available = false;
  std::optional<double> native_opacity;
  std::optional<shell::Rgba> background;
  FakeCookies cookie_source;
  std::vector<std::string> deleted_cookies;

 private:
  static bool same_slot(const WebViewCookie& a, const WebViewCookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
  }

  template <class Fn>
  Status record(const char* what, Fn&& change) {
    calls.push_back(what);
    change();
    return ok();
  }
};

class FakeApp final : public shell::App {
 public:
  Result<shell::Window*> create_window(shell::WindowOptions options) override {
    if (create_fails) return fail("create window", "refused");
    if (window(options.label) != nullptr) return fail("create window", "label taken");
    windows_.push_back(std::make_unique<FakeWindow>(std::move(options)));
    return windows_.back().get();
  }
  shell::Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (!w->destroyed && w->label() == label) return w.get();
    }
    return nullptr;
  }
  std::vector<shell::Window*> windows() override {
    std::vector<shell::Window*> result;
    for (auto& w : windows_) {
      if (!w->destroyed) result.push_back(w.get());
    }
    return result;
  }
  FakeWindow* fake_window(std::string_view label) { return static_cast<FakeWindow*>(window(label)); }

  Status post_to_ui(std::function<void()> task) override {
    if (post_fails) return fail("post_to_ui", "event loop has ended");
    std::lock_guard lock(queue_mutex);
    ui_queue.push_back(std::move(task));
    return ok();
  }
  bool on_ui_thread() const override { return true; }
  // Runs queued UI tasks, including those they queue, until none is left.
  void drain_ui() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(queue_mutex);
        if (ui_queue.empty()) return;
        task = std::move(ui_queue.front());
        ui_queue.pop_front();
      }
      task();
    }
  }

  ListenerId listen(const std::string& event, std::function<void(const std::string&)> handler) override {
    listeners[event].push_back(std::move(handler));
    return next_listener++;
  }
  void emit(const std::string& event, const std::string& payload) override {
    for (auto& handler : listeners[event]) handler(payload);
  }
  Status notify(const std::string& title, const std::string& body) override {
    notifications.emplace_back(title, body);
    return ok();
  }
  Status open_url(const std::string& url) override {
    open_requests.push_back(url);
    if (!shell::is_openable_url(url)) return fail("open", "scheme not allowed");
    opened.push_back(url);
    return ok();
  }
  void request_exit(int code) override { exit_requests.push_back(code); }
  std::vector<std::string> arguments() const override { return args; }
  Result<std::filesystem::path> app_data_dir() const override {
    if (data_dir.empty()) return fail("app_data_dir", "no HOME directory");
    return data_dir;
  }
  std::filesystem::path downloads_dir() const override { return downloads; }

  Status spawn_worker(const std::string& name, std::function<void()> work) override {
    if (spawn_fails) return fail("spawn " + name, "Resource temporarily unavailable");
    workers.emplace_back(name, std::move(work));
    return ok();
  }
  std::vector<std::string> worker_names() const {
    std::vector<std::string> names;
    for (const auto& worker : workers) names.push_back(worker.first);
    return names;
  }
  // Runs the started workers (and those they start) to completion, in order.
  void run_workers() {
    while (!workers.empty()) {
      auto work = std::move(workers.front().second);
      workers.pop_front();
      work();
    }
  }

  std::vector<std::string> args{"lumaro-calendar"};
  std::filesystem::path data_dir;
  std::filesystem::path downloads;
  bool post_fails = false;
  bool spawn_fails = false;
  bool create_fails = false;
  std::mutex queue_mutex;  // a test may post from a second thread
  std::deque<std::function<void()>> ui_queue;
  std::deque<std::pair<std::string, std::function<void()>>> workers;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> listeners;
  ListenerId next_listener = 1;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> open_requests;
  std::vector<std::string> opened;
  std::vector<int> exit_requests;

 private:
  std::vector<std::unique_ptr<FakeWindow>> windows_;
};

}  // namespace lumaro::testing
