// An in-memory desktop shell for tests: windows that record what was asked of them, a UI queue the
// test drains by hand, worker threads that run only when the test says so, waits that return at
// once, and records of notifications, opened URLs and exit requests. The test's thread is the UI
// thread: the thread that makes a FakeApp or FakeWindow, which their UI-only methods assert as the
// real shells' do (shell/sequence_checker.h), so that the logic's tests in a checked build prove
// that the logic calls them only there.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "shell/sequence_checker.h"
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
  Status show() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("show", [&] { visible = true; });
  }
  Status hide() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("hide", [&] { visible = false; });
  }
  Result<bool> is_visible() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return visible;
  }
  Status minimize() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    // A Wayland compositor is asked to minimise, and never says whether it did.
    return record("minimize", [&] { minimized = minimize_reported; });
  }
  Status unminimize() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("unminimize", [&] { minimized = false; });
  }
  Status maximize() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("maximize", [&] { maximized = true; });
  }
  Status unmaximize() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("unmaximize", [&] { maximized = false; });
  }
  Result<bool> is_maximized() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (maximized_query_fails) return fail("is_maximized", "no answer");
    return maximized;
  }
  Result<bool> is_minimized() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return minimized;
  }
  Status set_decorations(bool on) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record(on ? "decorations:on" : "decorations:off", [&] { decorations = on; });
  }
  Status set_shadow(bool on) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record(on ? "shadow:on" : "shadow:off", [] {});
  }
  Status set_background_color(shell::Rgba colour) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("background", [&] { background = colour; });
  }
  Status set_always_on_top(bool on) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record(on ? "on-top:on" : "on-top:off", [&] { on_top = on; });
  }
  Status set_focus() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("focus", [] {});
  }
  Status set_native_opacity(double opacity) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    calls.push_back("native-opacity");
    if (!native_opacity_available) return fail("opacity", "screen is not composited");
    native_opacity = opacity;
    return ok();
  }
  Status destroy() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("destroy", [&] { destroyed = true; });
  }
  Status navigate(const std::string& url) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("navigate", [&] { navigations.push_back(url); });
  }
  Status reload() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("reload", [] {});
  }

  // Plays a navigation of one of the view's frames (or a server redirect of its load) to `url` as
  // the engine reports it: every frame's asks the client's `on_navigation` first; an allowed one of
  // the main frame then loads and commits, which `on_main_frame_committed` hears of. Returns whether
  // it was allowed.
  enum class Frame { main, sub };
  bool play_navigation(const std::string& url, Frame frame) {
    auto client = options.client.lock();
    if (!client) return true;
    if (!client->on_navigation(url)) return false;
    if (frame == Frame::main) client->on_main_frame_committed(url);
    return true;
  }

  Status evaluate_script(const std::string& script, shell::ScriptWorld world) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    scripts.push_back(script);
    script_worlds.push_back(world);
    return ok();
  }
  Status click_web_notification(uint64_t id) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    clicked_notifications.push_back(id);
    return ok();
  }
  // A zoom step changes the level and reports it, as the engines do.
  Status zoom(shell::Zoom how) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("zoom", [&] {
      zooms.push_back(how);
      zoom_factor = shell::zoom_after(zoom_factor, how);
    });
  }
  Result<double> zoom_level() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return zoom_factor;
  }
  Status set_zoom_level(double level) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("set-zoom", [&] { zoom_factor = level; });
  }
  // The place the desktop reports (none: a desktop that does not tell, as Wayland); maximised,
  // the window reports `maximized_place` instead.
  Result<shell::WindowBounds> bounds() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (bounds_query_fails) return fail("bounds", "no answer");
    shell::WindowBounds current = maximized ? maximized_place : place;
    current.maximized = maximized;
    return current;
  }
  Status set_bounds(const shell::WindowBounds& bounds) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return record("set-bounds", [&] {
      applied_bounds.push_back(bounds);
      place = bounds;
      place.maximized = false;
      maximized = bounds.maximized;
    });
  }
  void clear_browsing_data(std::function<void(Status)> done) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    calls.push_back("clear");
    cookie_source.cookies.clear();
    done(ok());
  }
  void list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    done(cookie_source.list_cookies());
  }
  // Added cookies join the listed ones, replacing one with the same name, domain and path.
  void add_cookies(std::vector<WebViewCookie> added, std::function<void(CookieStatuses)> done) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    calls.push_back("add-cookies");
    for (const WebViewCookie& cookie : added) {
      std::erase_if(cookie_source.cookies, [&](const WebViewCookie& c) { return same_slot(c, cookie); });
      cookie_source.cookies.push_back(cookie);
    }
    done(std::vector<Status>(added.size(), ok()));
  }
  void delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    deleted_cookies.push_back(cookie.name);
    std::erase_if(cookie_source.cookies, [&](const WebViewCookie& c) { return same_slot(c, cookie); });
    done(ok());
  }

  shell::WindowOptions options;
  std::vector<std::string> calls;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  std::vector<shell::ScriptWorld> script_worlds;
  std::vector<shell::Zoom> zooms;
  std::vector<uint64_t> clicked_notifications;
  double zoom_factor = 1.0;
  shell::WindowBounds place{shell::ScreenPoint{0, 0}, 800, 600, false};
  shell::WindowBounds maximized_place{shell::ScreenPoint{0, 0}, 1920, 1050, false};
  std::vector<shell::WindowBounds> applied_bounds;
  bool bounds_query_fails = false;
  bool visible = false;
  bool decorations = true;
  bool minimized = false;
  bool minimize_reported = true;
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

  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

class FakeApp;

// The proxy of a FakeApp. It refers to its application only while that exists: once the FakeApp
// is gone, posts and spawns fail as they do after a real loop has ended.
class FakeProxy final : public shell::AppProxy {
 public:
  explicit FakeProxy(FakeApp& app) : app_(&app), ui_thread_(std::this_thread::get_id()) {}
  Status post(std::function<void(shell::App&)> task) override;
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  Status spawn(const std::string& name, std::function<void()> work) override;
  bool wait_for(std::chrono::milliseconds duration) override;
  std::stop_token stop_token() const override { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }
  void detach() {
    std::lock_guard lock(mutex_);
    app_ = nullptr;
  }

 private:
  std::mutex mutex_;
  FakeApp* app_;
  std::thread::id ui_thread_;
  std::stop_source stop_;
};

class FakeApp final : public shell::App {
 public:
  FakeApp() : proxy_(std::make_shared<FakeProxy>(*this)) {}
  ~FakeApp() override {
    proxy_->detach();
    proxy_->request_stop();
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  std::shared_ptr<shell::AppProxy> proxy() override { return proxy_; }

  Result<shell::Window*> create_window(shell::WindowOptions options) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (create_fails) return fail("create window", "refused");
    if (window(options.label) != nullptr) return fail("create window", "label taken");
    windows_.push_back(std::make_unique<FakeWindow>(std::move(options)));
    return windows_.back().get();
  }
  shell::Window* window(std::string_view label) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    for (auto& w : windows_) {
      if (!w->destroyed && w->label() == label) return w.get();
    }
    return nullptr;
  }
  std::vector<shell::Window*> windows() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    std::vector<shell::Window*> result;
    for (auto& w : windows_) {
      if (!w->destroyed) result.push_back(w.get());
    }
    return result;
  }
  FakeWindow* fake_window(std::string_view label) { return static_cast<FakeWindow*>(window(label)); }

  // Runs queued UI tasks, including those they queue, until none is left.
  void drain_ui() {
    while (true) {
      std::function<void(shell::App&)> task;
      {
        std::lock_guard lock(queue_mutex);
        if (ui_queue.empty()) return;
        task = std::move(ui_queue.front());
        ui_queue.pop_front();
      }
      task(*this);
    }
  }

  // Plays the end of the event loop: later posts fail, the queued tasks are destroyed unrun, and
  // every wait of a worker returns false.
  void end_loop() {
    std::deque<std::function<void(shell::App&)>> dropped;
    {
      std::lock_guard lock(queue_mutex);
      loop_ended = true;
      dropped.swap(ui_queue);
    }
    dropped.clear();
    {
      std::lock_guard lock(workers_mutex);
      keep_running = false;
    }
    proxy_->request_stop();
  }

  using shell::App::notify;
  Status notify(shell::Notification notification) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    notifications.emplace_back(notification.title, notification.body);
    actionable_notifications.push_back(std::move(notification));
    return ok();
  }
  Status withdraw_notification(std::string_view key) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    withdrawn_notifications.emplace_back(key);
    return ok();
  }
  Status open_url(const std::string& url) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    open_requests.push_back(url);
    if (!shell::is_openable_url(url)) return fail("open", "scheme not allowed");
    opened.push_back(url);
    return ok();
  }
  void request_exit(int code) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    exit_requests.push_back(code);
  }

  Status create_tray(shell::TrayOptions options) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (create_tray_fails) return fail("default window icon");
    if (tray) return fail("create tray", "exists");
    tray = std::move(options);
    return ok();
  }
  Status set_tray_menu(std::string_view id, shell::TrayMenu menu) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (tray && tray->id == id) tray->menu = std::move(menu);
    return ok();
  }
  Status set_tray_visible(std::string_view id, bool visible) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (tray && tray->id == id) tray_visible = visible;
    return ok();
  }
  bool tray_shown() const override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return tray_host && tray_visible;
  }
  Result<std::vector<shell::Monitor>> monitors() override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    if (monitors_fail) return fail("monitors", "no display");
    return screens;
  }
  Status show_message(const std::string& title, const std::string& text) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    messages.emplace_back(title, text);
    return ok();
  }
  Status ask(Question question, std::function<void(std::optional<bool>)> done) override {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    questions.push_back({std::move(question), std::move(done)});
    return ok();
  }

  std::vector<std::string> arguments() const override { return args; }
  Result<std::filesystem::path> app_data_dir() const override {
    if (data_dir.empty()) return fail("app_data_dir", "no HOME directory");
    return data_dir;
  }
  std::filesystem::path downloads_dir() const override { return downloads; }

  std::vector<std::string> worker_names() {
    std::lock_guard lock(workers_mutex);
    std::vector<std::string> names;
    for (const auto& worker : workers) names.push_back(worker.first);
    return names;
  }
  // Runs the started workers (and those they start) to completion, in order, on this thread.
  void run_workers() {
    while (true) {
      std::function<void()> work;
      {
        std::lock_guard lock(workers_mutex);
        if (workers.empty()) return;
        work = std::move(workers.front().second);
        workers.pop_front();
      }
      work();
    }
  }
  std::vector<std::chrono::milliseconds> wait_log() {
    std::lock_guard lock(workers_mutex);
    return waits;
  }

  std::vector<std::string> args{"lumaro-calendar"};
  std::filesystem::path data_dir;
  std::filesystem::path downloads;
  bool post_fails = false;
  bool spawn_fails = false;
  bool create_fails = false;
  bool create_tray_fails = false;
  bool tray_host = true;  // false plays a desktop without a tray host
  std::vector<shell::Monitor> screens{{shell::ScreenRect{0, 0, 1920, 1050}, true}};
  bool monitors_fail = false;
  std::optional<shell::TrayOptions> tray;
  bool tray_visible = true;
  std::vector<std::pair<std::string, std::string>> messages;
  // What a worker's wait returns: false plays an application that is shutting down.
  bool keep_running = true;
  // When set, decides what each wait returns instead (for a worker that would wait for ever).
  std::function<bool(std::chrono::milliseconds)> wait_hook;
  std::mutex queue_mutex;  // workers may post from a second thread
  std::deque<std::function<void(shell::App&)>> ui_queue;
  bool loop_ended = false;
  std::mutex workers_mutex;
  std::deque<std::pair<std::string, std::function<void()>>> workers;
  std::vector<std::chrono::milliseconds> waits;  // every wait a worker made, in order
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<shell::Notification> actionable_notifications;  // the same, with their actions
  std::vector<std::string> withdrawn_notifications;           // keys
  struct AskedQuestion {
    Question question;
    std::function<void(std::optional<bool>)> answer;
  };
  std::vector<AskedQuestion> questions;
  std::vector<std::string> open_requests;
  std::vector<std::string> opened;
  std::vector<int> exit_requests;

 private:
  std::shared_ptr<FakeProxy> proxy_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

inline Status FakeProxy::post(std::function<void(shell::App&)> task) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr || app_->post_fails) return fail("post", "event loop has ended");
  std::lock_guard queue_lock(app_->queue_mutex);
  if (app_->loop_ended) return fail("post", "event loop has ended");
  app_->ui_queue.push_back(std::move(task));
  return ok();
}

inline Status FakeProxy::spawn(const std::string& name, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return fail("spawn " + name, "shutting down");
  if (app_->spawn_fails) return fail("spawn " + name, "Resource temporarily unavailable");
  std::lock_guard workers_lock(app_->workers_mutex);
  app_->workers.emplace_back(name, std::move(work));
  return ok();
}

inline bool FakeProxy::wait_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  if (app_ == nullptr) return false;
  std::lock_guard workers_lock(app_->workers_mutex);
  app_->waits.push_back(duration);
  if (app_->wait_hook) return app_->wait_hook(duration);
  return app_->keep_running;
}

// Runs `work` on a thread of its own while this thread plays the UI thread, until it has finished.
// Workers it starts whose names are in `also_run` run on threads of their own meanwhile.
inline void run_on_worker(FakeApp& app, const std::function<void()>& work,
                          std::initializer_list<std::string_view> also_run = {}) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished = true;
  });
  std::vector<std::thread> others;
  while (!finished) {
    app.drain_ui();
    {
      std::lock_guard lock(app.workers_mutex);
      for (auto it = app.workers.begin(); it != app.workers.end();) {
        if (std::ranges::find(also_run, std::string_view(it->first)) == also_run.end()) {
          ++it;
          continue;
        }
        others.emplace_back(std::move(it->second));
        it = app.workers.erase(it);
      }
    }
    std::this_thread::yield();
  }
  worker.join();
  for (std::thread& other : others) other.join();
  app.drain_ui();
}

// Runs the started worker named `name` as run_on_worker does; the workers it starts are kept.
inline void run_worker(FakeApp& app, std::string_view name,
                       std::initializer_list<std::string_view> also_run = {}) {
  std::function<void()> work;
  {
    std::lock_guard lock(app.workers_mutex);
    auto it = std::ranges::find(app.workers, name,
                                [](const auto& worker) { return std::string_view(worker.first); });
    if (it == app.workers.end()) {
      ADD_FAILURE() << "no worker " << name;
      return;
    }
    work = std::move(it->second);
    app.workers.erase(it);
  }
  run_on_worker(app, work, also_run);
}

}  // namespace lumaro::testing
