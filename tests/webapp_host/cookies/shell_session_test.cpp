/*
 * Checks the session web view and the cookie restore built on it against an in-memory shell. A
 * call on the view goes through the proxy's post to the app, which looks the window up by label,
 * and the window's answer travels back through a callback. The fake proxy runs a posted task
 * before post returns, so callbacks have fired by then, except for a clear that a test holds back.
 * Tests steer the outcome by setting public fields on the window and the proxy, then read what the
 * same objects recorded. The app owns its windows and shares its proxy, which points back without
 * owning, so a proxy that outlives the app must be ended first.
 */
#include "webapp_host/cookies/shell_session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "tests/support/latch.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"

namespace lumaro {
namespace {

using Lines = std::vector<std::string>;

// Value and expiry keep their defaults, since the tests that use this helper look at names and
// counts.
WebViewCookie named(std::string name, std::string domain = ".tandor.com") {
  WebViewCookie cookie;
  cookie.name = std::move(name);
  cookie.domain = std::move(domain);
  cookie.path = "/";
  return cookie;
}

// A window whose web view keeps cookies in a list; everything else succeeds and does nothing.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  Status show() override { return ok(); }
  Status hide() override { return ok(); }
  Result<bool> is_visible() override { return true; }
  Status minimize() override { return ok(); }
  Status unminimize() override { return ok(); }
  Status maximize() override { return ok(); }
  Status unmaximize() override { return ok(); }
  Result<bool> is_maximized() override { return false; }
  Result<bool> is_minimized() override { return false; }
  Status set_decorations(bool) override { return ok(); }
  Status set_shadow(bool) override { return ok(); }
  Status set_background_color(shell::Rgba) override { return ok(); }
  Status set_always_on_top(bool) override { return ok(); }
  Status set_focus() override { return ok(); }
  Status set_native_opacity(double) override { return ok(); }
  Status destroy() override { return ok(); }
  Status evaluate_script(const std::string&, shell::ScriptWorld) override { return ok(); }
  Status reload() override { return ok(); }
  Status zoom(shell::Zoom) override { return ok(); }
  Status click_web_notification(uint64_t) override { return ok(); }
  Result<double> zoom_level() override { return 1.0; }
  Status set_zoom_level(double) override { return ok(); }
  Result<shell::WindowBounds> bounds() override { return shell::WindowBounds{}; }
  Status set_bounds(const shell::WindowBounds&) override { return ok(); }

  // The URL is recorded before the error is considered, so a refused navigation still shows up in
  // `navigations`.
  Status navigate(const std::string& url) override {
    navigations.push_back(url);
    if (navigate_error) return fail(*navigate_error);
    return ok();
  }
  // A held clear is checked first and takes precedence over `clear_error`. A failed clear leaves
  // the jar as it was, but it still counts in `clears`.
  void clear_browsing_data(std::function<void(Status)> done) override {
    ++clears;
    if (hold_clear) {
      held_clear = std::move(done);
      // The callback must be stored before the latch opens, because the waiting thread calls
      // `held_clear` as soon as it wakes.
      hold_clear->count_down();
      return;
    }
    if (clear_error) return done(fail(*clear_error));
    jar.clear();
    done(ok());
  }
  void list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) override { done(jar); }
  // Answers with one status per cookie, in the order given. A rejected cookie gets its error and
  // stays out of the jar without stopping the rest: a, b, c with b rejected gives three statuses
  // and adds two cookies.
  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) override {
    std::vector<Status> statuses;
    for (const WebViewCookie& cookie : cookies) {
      if (auto it = reject.find(cookie.name); it != reject.end()) {
        statuses.push_back(fail(it->second));
        continue;
      }
      jar.push_back(cookie);
      statuses.push_back(ok());
    }
    done(std::move(statuses));
  }
  // Notes the name and reports success but leaves the jar alone, so a test must look in `deleted`
  // to see the request.
  void delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) override {
    deleted.push_back(cookie.name);
    done(ok());
  }

  std::vector<WebViewCookie> jar;
  // Maps a cookie name to the error text that adding it reports.
  std::map<std::string, std::string> reject;
  // Unset means success. Once set, the error applies to later calls too, until the test resets it.
  std::optional<std::string> navigate_error, clear_error;
  // When set, the engine's answer to a clear is kept in `held_clear` and the latch counted down.
  testing::Latch* hold_clear = nullptr;
  std::function<void(Status)> held_clear;
  Lines navigations, deleted;
  int clears = 0;

 private:
  std::string label_;
};

// Declared early because the proxy keeps a pointer to the app, while the app's own definition
// needs the complete proxy to create one.
class FakeApp;

// The proxy of a FakeApp: the UI thread is whichever thread posts, and tasks run at once. Once the
// application has ended, posts fail as after a real loop.
class FakeProxy final : public shell::AppProxy {
 public:
  explicit FakeProxy(FakeApp& app) : app_(&app) {}
  Status post(std::function<void(shell::App&)> task) override;
  bool on_ui_thread() const override { return ui_thread; }
  // Work handed to the proxy is refused, with the worker's name in the error. The restore test
  // supplies its own spawn through the context instead.
  Status spawn(const std::string& name, std::function<void()>) override {
    return fail("spawn " + name, "not here");
  }
  // Returns at once instead of waiting out the time; the result tells whether the application is
  // still there.
  bool wait_for(std::chrono::milliseconds) override { return app_ != nullptr; }
  std::stop_token stop_token() const override { return stop_.get_token(); }
  // Must be called before the app is destroyed if the proxy lives on, or `app_` would dangle and
  // the next post would use it. There is no way back to a running state.
  void end() {
    app_ = nullptr;
    stop_.request_stop();
  }

  // False by default, so the test thread counts as a worker and may wait for answers.
  bool ui_thread = false;
  int posts = 0;
  std::optional<std::string> post_error;

 private:
  FakeApp* app_;
  std::stop_source stop_;
};

class FakeApp final : public shell::App {
 public:
  std::shared_ptr<shell::AppProxy> proxy() override { return proxy_; }
  Result<shell::Window*> create_window(shell::WindowOptions) override { return fail("not here"); }
  // Gives null for an unknown label, which the view reports as "no web view".
  shell::Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  std::vector<shell::Window*> windows() override {
    std::vector<shell::Window*> all;
    for (auto& w : windows_) all.push_back(w.get());
    return all;
  }
  Status notify(shell::Notification) override { return ok(); }
  Status withdraw_notification(std::string_view) override { return ok(); }
  Status ask(Question, std::function<void(std::optional<bool>)>) override { return ok(); }
  Status open_url(const std::string&) override { return ok(); }
  void request_exit(int) override {}
  Status create_tray(shell::TrayOptions) override { return fail("not here"); }
  Status set_tray_menu(std::string_view, shell::TrayMenu) override { return ok(); }
  Status set_tray_visible(std::string_view, bool) override { return ok(); }
  bool tray_shown() const override { return false; }
  Result<std::vector<shell::Monitor>> monitors() override { return std::vector<shell::Monitor>{}; }
  Status show_message(const std::string&, const std::string&) override { return ok(); }
  std::vector<std::string> arguments() const override { return {}; }
  Result<std::filesystem::path> app_data_dir() const override {
    return std::filesystem::path("/nonexistent");
  }
  std::filesystem::path downloads_dir() const override { return "/nonexistent"; }

  // The reference stays valid when more windows are added, because the vector holds pointers and
  // growing it does not move the windows themselves.
  FakeWindow& add_window(std::string label) {
    windows_.push_back(std::make_unique<FakeWindow>(std::move(label)));
    return *windows_.back();
  }

  // The app is still being constructed here, which is fine because the proxy's constructor just
  // stores its address.
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>(*this);

 private:
  std::vector<std::unique_ptr<FakeWindow>> windows_;
};

// Counts the attempt even if it then fails. An ended application is reported ahead of
// `post_error`, and `app_` is checked before it is dereferenced.
Status FakeProxy::post(std::function<void(shell::App&)> task) {
  ++posts;
  if (app_ == nullptr) return fail("post", "event loop has ended");
  if (post_error) return fail(*post_error);
  task(*app_);
  return ok();
}

TEST(FindSessionWebView, LooksUpTheWindowOnTheUiThread) {
  FakeApp app;
  FakeWindow& main = app.add_window("main");
  main.jar = {named("a")};

  auto found = find_session_web_view(app.proxy_, "main");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(app.proxy_->posts, 1);  // a worker asks the UI thread
  EXPECT_EQ(found->list_cookies()->size(), 1u);
  EXPECT_EQ(find_session_web_view(app.proxy_, "other"), nullptr);

  // On the UI thread itself the wait could never end, so nothing is asked.
  app.proxy_->ui_thread = true;
  EXPECT_EQ(find_session_web_view(app.proxy_, "main"), nullptr);
  EXPECT_EQ(found->list_cookies().error(), "wait for the web view: must not be called on the UI thread");

  // Back to a worker thread, so that the null below comes from the failed post and not from the
  // thread check.
  app.proxy_->ui_thread = false;
  app.proxy_->post_error = "loop ended";
  EXPECT_EQ(find_session_web_view(app.proxy_, "main"), nullptr);
}

// A worker keeps its view after the application has ended: every call fails cleanly, and none
// reaches a window.
TEST(ShellSessionWebView, FailsCleanlyOnceTheApplicationHasEnded) {
  // Held by pointer so the app can be destroyed while the proxy and the view are still in use.
  auto app = std::make_unique<FakeApp>();
  app->add_window("main");
  std::shared_ptr<FakeProxy> proxy = app->proxy_;
  ShellSessionWebView view(proxy, "main");
  proxy->end();
  app.reset();
  const std::string ended = "post: event loop has ended";
  EXPECT_EQ(view.navigate("https://www.tandor.com/").error(), ended);
  EXPECT_EQ(view.list_cookies().error(), ended);
  EXPECT_EQ(view.clear_browsing_data().error(), ended);
  EXPECT_EQ(view.delete_cookie(named("a")).error(), ended);
  // When the post itself fails, the error is the return value of the call, so a caller cannot rely
  // on the callback alone to learn of it.
  EXPECT_EQ(view.post_add_cookies({named("a")}, [](const CookieStatuses&) {}).error(),
            "post: event loop has ended");
  EXPECT_EQ(find_session_web_view(proxy, "main"), nullptr);
}

TEST(ShellSessionWebView, FindsTheWindowByLabelOnEveryCall) {
  FakeApp app;
  // The view is made before its window exists. The same view fails first and then succeeds once
  // the window is added, which shows that it does not keep an earlier lookup.
  ShellSessionWebView view(app.proxy_, "main");
  EXPECT_EQ(view.navigate("https://www.tandor.com/").error(), "no web view");
  FakeWindow& window = app.add_window("main");
  EXPECT_TRUE(view.navigate("https://www.tandor.com/"));
  EXPECT_EQ(window.navigations, Lines{"https://www.tandor.com/"});
}

TEST(ShellSessionWebView, PassesRequestsToTheWindow) {
  FakeApp app;
  FakeWindow& window = app.add_window("main");
  ShellSessionWebView view(app.proxy_, "main");

  EXPECT_TRUE(view.navigate("https://www.tandor.com/calendar"));
  window.navigate_error = "refused";
  EXPECT_EQ(view.navigate("https://www.tandor.com/").error(), "refused");
  // Both URLs are listed, the refused one included, which proves that the second error came from
  // the window and not from the post.
  EXPECT_EQ(window.navigations, (Lines{"https://www.tandor.com/calendar", "https://www.tandor.com/"}));

  window.clear_error = "busy";
  EXPECT_EQ(view.clear_browsing_data().error(), "busy");
  EXPECT_EQ(window.clears, 1);

  EXPECT_TRUE(view.delete_cookie(named("gone")));
  EXPECT_EQ(window.deleted, Lines{"gone"});

  app.proxy_->post_error = "post: refused";  // the post's own error, passed on as it is
  EXPECT_EQ(view.navigate("https://x.test/").error(), "post: refused");
}

TEST(ShellSessionWebView, HandsTheBatchToTheWindowAndPassesItsAnswers) {
  FakeApp app;
  FakeWindow& window = app.add_window("main");
  ShellSessionWebView view(app.proxy_, "main");
  window.reject["b"] = "bad cookie";

  // Two layers to unwrap: the optional tells whether the callback ran at all, and the result
  // inside it whether the batch got its list of statuses.
  std::optional<CookieStatuses> answer;
  ASSERT_TRUE(view.post_add_cookies({named("a"), named("b"), named("c")},
                                    [&](CookieStatuses statuses) { answer = std::move(statuses); }));
  ASSERT_TRUE(answer && answer->has_value());
  const std::vector<Status>& statuses = **answer;
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_TRUE(statuses[0]);
  EXPECT_EQ(statuses[1].error(), "bad cookie");
  EXPECT_TRUE(statuses[2]);
  EXPECT_EQ(window.jar.size(), 2u);
}

// Without the window every cookie fails at the adding, as a web view without a store answers.
TEST(ShellSessionWebView, WithoutTheWindowEveryCookieFailsAtTheAdding) {
  FakeApp app;
  ShellSessionWebView view(app.proxy_, "main");
  std::optional<CookieStatuses> answer;
  // The post succeeds here, so the call returns success and the missing window shows up in the
  // statuses instead.
  ASSERT_TRUE(view.post_add_cookies({named("a"), named("b")},
                                    [&](CookieStatuses statuses) { answer = std::move(statuses); }));
  ASSERT_TRUE(answer && answer->has_value());
  ASSERT_EQ((*answer)->size(), 2u);
  EXPECT_EQ((**answer)[0].error(), "AddOrUpdateCookie a: no web view");
  EXPECT_EQ((**answer)[1].error(), "AddOrUpdateCookie b: no web view");
}

TEST(ShellSessionWebView, ClearingWaitsForTheEnginesAnswer) {
  FakeApp app;
  FakeWindow& window = app.add_window("main");
  ShellSessionWebView view(app.proxy_, "main");
  testing::Latch asked(1);
  window.hold_clear = &asked;
  // The engine answers from elsewhere once it has been asked; the caller must wait for that answer.
  std::thread engine([&] {
    // Waiting here keeps this thread from calling `held_clear` while it is still empty.
    asked.wait();
    window.held_clear(fail("network process gone"));
  });
  // The request is posted on this thread, which then blocks until the engine thread delivers the
  // error. It is an EXPECT because an ASSERT that failed would return before the join, and
  // destroying a joinable thread ends the process.
  EXPECT_EQ(view.clear_browsing_data().error(), "network process gone");
  engine.join();
}

// The restore as setup wires it: through the shell's proxy, its first navigation, then the poll.
TEST(ShellSessionContext, RunsTheRestoreThroughTheShell) {
  testing::TempDir dir;
  FakeApp app;
  FakeWindow& window = app.add_window("main");
  auto file = std::make_shared<CookieFile>(testing::test_provider(),
                                           [&] { return Result<std::filesystem::path>(dir.path()); });
  StoredCookie auth;
  auth.name = "X-TANDOR-WEBAUTH-TOKEN";
  auth.value = "t";
  auth.domain = ".tandor.com";
  auth.path = "/";
  // Larger than a signed 32-bit integer can hold (2147483647), so a narrowing anywhere between the
  // file and the jar would show in the `expires_unix` check below.
  auth.expiration_date = 4000000000;
  auth.same_site = "lax";
  // The file has to be in place before the restore runs, as that is where its one cookie comes
  // from.
  ASSERT_TRUE(write_file(dir / "cookies.json", serialise_cookies({auth}), 0600, Flush::no));

  SessionContext context;
  context.cookie_file = file;
  context.quit = std::make_shared<QuitFlag>();
  context.main_web_view = [proxy = app.proxy_] { return find_session_web_view(proxy, "main"); };
  Lines logs, workers;
  context.log = [&](std::string_view line) { logs.emplace_back(line); };
  // Returns without sleeping, so pauses requested through the context cost the test no time.
  context.sleep = [](std::chrono::milliseconds) { return true; };
  // Records the worker's name and drops its function, so the poll is seen to be started but does
  // not run, and nothing else touches the jar during the checks.
  context.spawn = [&](const std::string& name, std::function<void()>) -> Status {
    workers.push_back(name);
    return ok();
  };

  run_cookie_restore(context, context.main_web_view(), testing::url("https://www.tandor.com/calendar"));
  EXPECT_EQ(logs,
            (Lines{"[cookies] applied 1 cookies from disk", "[cookies] restored persisted Tandor cookies"}));
  // An ASSERT, because the lines below index the first cookie.
  ASSERT_EQ(window.jar.size(), 1u);
  EXPECT_EQ(window.jar[0].name, "X-TANDOR-WEBAUTH-TOKEN");
  EXPECT_EQ(window.jar[0].expires_unix, 4000000000);
  EXPECT_EQ(window.navigations, Lines{"https://www.tandor.com/calendar"});
  EXPECT_EQ(workers, (Lines{"cookie-poll"}));
}

}  // namespace
}  // namespace lumaro
