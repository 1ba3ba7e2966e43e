#include "webapp_host/cookies/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/files.h"
#include "tests/support/latch.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/cookies/cookie_fixtures.h"
#include "tests/webapp_host/test_provider.h"
#include "webapp_host/provider_hosts.h"

namespace lumaro {
namespace {

using std::chrono::milliseconds;
using testing::url;
using Lines = std::vector<std::string>;

using testing::kFuture;
using testing::kLater;
using testing::kNow;
using testing::stored;
// One of the two sign-in names. A cookie with this name is what makes a restore check the web view
// and what lets save_on_auth write.
constexpr const char* kAuth = "X-TANDOR-WEBAUTH-TOKEN";

// Built through restore_cookie, the same conversion that a restore uses. Saving such a cookie
// gives back stored() with the same arguments, which the expected file contents rely on.
WebViewCookie listed(std::string name, std::string value, std::string domain = ".tandor.com") {
  return restore_cookie(stored(std::move(name), std::move(value), std::move(domain)));
}

// The main web view in memory. Added cookies land in the jar that the listing returns; the UI
// thread is the calling thread unless the test holds or drops the task.
class FakeWebView : public SessionWebView {
 public:
  // What becomes of a posted task: it runs at once on the calling thread, it is kept in `held`, or
  // it is thrown away unrun. Posting still reports success for the last two, so the caller is left
  // waiting.
  enum class Ui { run, hold, drop };

  // The hook runs after the answer was taken, as when the caller has its list but goes on later.
  Result<std::vector<WebViewCookie>> list_cookies() override {
    std::function<void()> hook;
    Result<std::vector<WebViewCookie>> answer;
    {
      std::lock_guard lock(mutex);
      ++lists;
      calls.emplace_back("list");
      hook = inside_listing;
      answer = list_error ? Result<std::vector<WebViewCookie>>(fail(*list_error)) : jar;
      if (answer && listings_without_sign_in > 0) {
        --listings_without_sign_in;
        std::erase_if(*answer, [](const WebViewCookie& c) { return is_auth_cookie_name(c.name); });
      }
    }
    if (hook) hook();
    return answer;
  }

  // Off unless a test turns it on: then every add, delete and clear of the jar counts as a change,
  // unless `report_own_changes` is off; a test that changes the jar itself calls `page_changed`.
  std::optional<uint64_t> change_count() const override {
    std::lock_guard lock(mutex);
    if (!reports_changes) return std::nullopt;
    return changes;
  }
  void page_changed(std::function<void(std::vector<WebViewCookie>&)> change) {
    std::lock_guard lock(mutex);
    change(jar);
    ++changes;
  }

  Status navigate(const std::string& url) override {
    std::lock_guard lock(mutex);
    calls.emplace_back("navigate");
    navigations.push_back(url);
    if (navigate_error) return fail(*navigate_error);
    return ok();
  }

  Status delete_cookie(const WebViewCookie& cookie) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = inside_delete;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    deleted.push_back(cookie.name);
    if (auto it = delete_errors.find(cookie.name); it != delete_errors.end()) return fail(it->second);
    std::erase_if(jar, [&](const WebViewCookie& c) { return same_slot(c, cookie); });
    own_change();
    return ok();
  }

  Status clear_browsing_data() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      ++clears;
      hook = inside_clear;
    }
    if (hook) hook();
    {
      std::lock_guard lock(mutex);
      if (clear_error) return fail(*clear_error);
      jar.clear();
      own_change();
      hook = after_clear;
    }
    if (hook) hook();
    return ok();
  }

  Status post_add_cookies(std::vector<WebViewCookie> cookies,
                          std::function<void(CookieStatuses)> done) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      calls.emplace_back("post add");
      hook = on_post_add;
    }
    if (hook) hook();
    return post_to_ui([this, cookies = std::move(cookies), done = std::move(done)]() mutable {
      add_cookies(std::move(cookies), std::move(done));
    });
  }

  Status post_to_ui(std::function<void()> task) {
    Ui mode;
    {
      std::lock_guard lock(mutex);
      if (post_error) return fail(*post_error);
      mode = ui;
      // The task is kept as a copy and can run long after the caller has stopped waiting.
      if (mode == Ui::hold) held.push_back(task);
    }
    // Runs outside the lock, because add_cookies takes the same mutex and it is not recursive. In
    // drop mode nothing is done, and the task dies with the parameter.
    if (mode == Ui::run) task();
    return ok();
  }

  void add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) {
    CookieStatuses answer = std::vector<Status>{};
    {
      std::lock_guard lock(mutex);
      if (store_error) answer = fail(*store_error);
      for (size_t i = 0; answer && i < cookies.size(); ++i) {
        const WebViewCookie& cookie = cookies[i];
        added.push_back(cookie);
        if (auto it = reject.find(cookie.name); it != reject.end()) {
          answer->push_back(cookie_step_failure(it->second.step, cookie.name, it->second.cause));
          continue;
        }
        std::erase_if(jar, [&](const WebViewCookie& c) { return same_slot(c, cookie); });
        jar.push_back(cookie);
        own_change();
        answer->push_back(ok());
      }
    }
    {
      std::lock_guard lock(mutex);
      calls.emplace_back("added");
    }
    done(std::move(answer));
  }

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  mutable std::mutex mutex;
  std::vector<WebViewCookie> jar;
  bool reports_changes = false;
  bool report_own_changes = true;
  uint64_t changes = 0;
  Ui ui = Ui::run;
  std::vector<std::function<void()>> held;
  struct Rejection {
    std::string step, cause;
  };
  std::map<std::string, Rejection> reject;           // cookie name -> the engine's failed step
  std::map<std::string, std::string> delete_errors;  // cookie name -> error
  // The whole answer when the engine's cookie store cannot be reached.
  std::optional<std::string> store_error;
  std::optional<std::string> list_error, navigate_error, clear_error, post_error;
  std::function<void()> inside_listing, inside_delete, inside_clear, after_clear, on_post_add;
  // So many listings still lack the sign-in cookies, as a store that has not caught up would.
  int listings_without_sign_in = 0;

  int lists = 0;
  int clears = 0;
  std::vector<WebViewCookie> added;
  std::vector<std::string> deleted;
  std::vector<std::string> navigations;
  // The restore's calls in order, with the waits the fixture's sleep puts between them.
  std::vector<std::string> calls;

 private:
  void own_change() {  // under the lock
    if (report_own_changes) ++changes;
  }
  static bool same_slot(const WebViewCookie& a, const WebViewCookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
  }
};

// The collaborators of the routines, recorded: log lines, sleeps, started threads (kept, not run),
// exit requests and window shows.
class SessionTest : public ::testing::Test {
 protected:
  SessionContext context() {
    SessionContext c;
    c.cookie_file = file_;
    c.quit = quit_;
    c.tray_state = tray_state_;
    c.main_web_view = [this]() -> std::shared_ptr<SessionWebView> {
      if (!main_window_) return nullptr;
      return view_;
    };
    c.show_main_window = [this] {
      std::lock_guard lock(mutex_);
      ++shows_;
    };
    c.request_exit = [this](int code) {
      std::lock_guard lock(mutex_);
      exits_.push_back(code);
    };
    c.spawn = [this](const std::string& name, std::function<void()> work) -> Status {
      std::lock_guard lock(mutex_);
      if (spawn_error_) return fail(*spawn_error_);
      spawned_.emplace_back(name, std::move(work));
      return ok();
    };
    c.sleep = [this](milliseconds d) {
      std::function<void(size_t)> hook;
      size_t n;
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        n = sleeps_.size();
        hook = on_sleep_;
      }
      view_->record("sleep " + std::to_string(d.count()));
      if (hook) hook(n);
      std::lock_guard lock(mutex_);
      return keep_running_;
    };
    c.now = [] { return kNow; };
    c.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    };
    return c;
  }

  std::filesystem::path cookies_json() const { return app_dir_ / "cookies.json"; }
  // The placeholder stands for having no file and differs from "[]", which is a file with an empty
  // list.
  std::string contents() const { return read_file(cookies_json()).value_or("<none>"); }
  void store(const std::vector<StoredCookie>& list) { store_text(serialise_cookies(list)); }
  void store_text(const std::string& text) {
    ASSERT_TRUE(make_directories(app_dir_));
    ASSERT_TRUE(write_file(cookies_json(), text, 0600, Flush::no));
  }
  Lines logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  std::vector<milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::vector<std::string> spawned_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (auto& [name, work] : spawned_) names.push_back(name);
    return names;
  }

  const Provider provider_ = testing::test_provider();
  testing::TempDir dir_;
  std::filesystem::path app_dir_ = dir_ / "app";
  Result<std::filesystem::path> resolved_ = app_dir_;
  std::shared_ptr<CookieFile> file_ = std::make_shared<CookieFile>(
      provider_, [this] { return resolved_; }, [] { return kNow; });
  std::shared_ptr<QuitFlag> quit_ = std::make_shared<QuitFlag>();
  std::shared_ptr<TrayBaseState> tray_state_;
  std::shared_ptr<FakeWebView> view_ = std::make_shared<FakeWebView>();
  bool main_window_ = true;

  std::mutex mutex_;
  Lines logs_;
  std::vector<milliseconds> sleeps_;
  std::function<void(size_t)> on_sleep_;  // called with the 1-based number of the sleep
  std::vector<std::pair<std::string, std::function<void()>>> spawned_;
  std::optional<std::string> spawn_error_;
  std::vector<int> exits_;
  int shows_ = 0;
  // Returned by the sleep callback; a routine that gets false must return without its remaining
  // steps.
  bool keep_running_ = true;  // false: the application shuts down during the next sleep
};

std::vector<milliseconds> as_ms(std::initializer_list<int> values) {
  std::vector<milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// --- Restore at start ----------------------------------------------------------------------------

TEST(RestoreDelays, DoubleUpTo3200ThenSlowDown) {
  EXPECT_EQ(restore_retry_delays_ms, (std::array<int, 9>{100, 200, 400, 800, 1600, 3200, 5000, 8000, 12000}));
  int sum = 0;
  for (int d : restore_retry_delays_ms) sum += d;
  EXPECT_EQ(sum, 31300);
}

using RestoreTest = SessionTest;

TEST_F(RestoreTest, NothingStoredNavigatesAtOnce) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // nothing: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"empty list", "[]"},
      {"garbage", "not json"},
      {"an object", "{}"},
      {"fractional expiry",
       R"([{"name": "a", "value": "1", "domain": ".tandor.com", "path": "/", "secure": true,)"
       R"( "httpOnly": true, "expirationDate": 1.5, "sameSite": "lax"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(cookies_json());
    if (c.file) store_text(*c.file);
    logs_.clear();
    sleeps_.clear();
    spawned_.clear();
    view_->navigations.clear();

    run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));
    EXPECT_EQ(logs(), Lines{"[cookies] no persisted cookies"});
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(view_->navigations, Lines{"https://www.tandor.com/calendar"});
    EXPECT_EQ(spawned_names(), Lines{"cookie-poll"});
    EXPECT_TRUE(view_->added.empty());
  }
}

TEST_F(RestoreTest, CookiesWithoutSignInNamesAreRestoredWithoutACheck) {
  const std::vector<StoredCookie> list = {stored("lang", "en"), stored("tz", "utc", "www.tandor.com")};
  store(list);
  run_cookie_restore(context(), view_, url("https://www.tandor.com.cn/calendar"));

  EXPECT_EQ(logs(),
            (Lines{"[cookies] applied 2 cookies from disk", "[cookies] restored persisted Tandor cookies"}));
  // The engine's answer for every cookie is the whole confirmation, and the navigation follows it.
  EXPECT_EQ(view_->calls, (Lines{"post add", "added", "navigate"}));
  EXPECT_EQ(view_->lists, 0);
  EXPECT_EQ(view_->jar.size(), 2u);
  EXPECT_EQ(view_->navigations, Lines{"https://www.tandor.com.cn/calendar"});
  EXPECT_EQ(spawned_names(), Lines{"cookie-poll"});
  EXPECT_EQ(file_->last_saved_fingerprint_for_tests(), cookie_fingerprint(list));
  EXPECT_FALSE(file_->cookie_busy());
}

// The first attempt goes without a wait, and the navigation follows the listing that found the
// sign-in cookie, with no pause between them.
TEST_F(RestoreTest, SignInCookieFoundAfterApplyIsRestoredAndNavigatedAtOnce) {
  store({stored("lang", "en"), stored(kAuth, "t", ".tandorid.com")});
  run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));
  EXPECT_EQ(logs(),
            (Lines{"[cookies] applied 2 cookies from disk", "[cookies] restored persisted Tandor cookies"}));
  EXPECT_EQ(view_->calls, (Lines{"post add", "added", "list", "navigate"}));
  EXPECT_EQ(spawned_names(), Lines{"cookie-poll"});
}

// An engine that answered the adds but whose store does not show the sign-in cookie yet has not
// confirmed the session: that attempt is a failure like any other and the schedule goes on.
TEST_F(RestoreTest, ConfirmationWithoutTheSignInCookieGoesOnToTheRetries) {
  store({stored("lang", "en"), stored(kAuth, "t", ".tandorid.com")});
  view_->listings_without_sign_in = 2;
  run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));
  EXPECT_EQ(logs(),
            (Lines{"[cookies] restore retry: auth cookies missing in webview after restore",
                   "[cookies] restore retry: auth cookies missing in webview after restore",
                   "[cookies] applied 2 cookies from disk", "[cookies] restored persisted Tandor cookies"}));
  EXPECT_EQ(view_->calls, (Lines{"post add", "added", "list", "sleep 100", "post add", "added", "list",
                                 "sleep 200", "post add", "added", "list", "navigate"}));
  EXPECT_FALSE(file_->cookie_busy());
}

// The cookie as the web view receives it: normalised, expiry, Secure and HttpOnly as stored, and
// the same-site table applied; cookies without a name or domain are skipped uncounted.
TEST_F(RestoreTest, CookiesReachTheWebViewAsStoredAfterRepair) {
  // Needs all the repairs at once: a bare domain in capitals, an expiry in the past, a same-site
  // text that is not in the table, and no path or url.
  StoredCookie expired = stored("expired", "1", "TANDOR.COM");
  expired.expiration_date = kNow - 1;
  expired.same_site = "None";
  expired.path = "";
  expired.url = "";
  StoredCookie open = stored("open", "2", "www.tandor.com");
  open.same_site = "no_restriction";
  open.secure = false;
  open.http_only = false;
  StoredCookie strict = stored("strict", "3");
  strict.same_site = "strict";
  // Five records go in and three come out. The nameless and the domainless one are left out before
  // the count, so the log line says 3 and reports no failure.
  store({expired, stored("", "nameless"), stored("domainless", "x", ""), open, strict});

  auto outcome = apply_stored_cookies(context(), view_);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, RestoreOutcome::restored);
  EXPECT_EQ(logs(), Lines{"[cookies] applied 3 cookies from disk"});

  // Stops the test when the number is wrong, since the lines below index into the list.
  ASSERT_EQ(view_->added.size(), 3u);
  const WebViewCookie& a = view_->added[0];
  EXPECT_EQ(a.name, "expired");
  EXPECT_EQ(a.domain, ".tandor.com");
  EXPECT_EQ(a.path, "/");
  EXPECT_EQ(a.expiry, WebViewCookie::Expiry::at);
  // The record expired one second before the clock and gets a full new lifetime from kNow.
  EXPECT_EQ(a.expires_unix, kLater);
  EXPECT_EQ(a.same_site, CookieSameSite::lax);
  EXPECT_EQ(a.secure, true);
  EXPECT_EQ(a.http_only, true);
  const WebViewCookie& b = view_->added[1];
  EXPECT_EQ(b.name, "open");
  EXPECT_EQ(b.domain, "www.tandor.com");
  EXPECT_EQ(b.expires_unix, kFuture);
  EXPECT_EQ(b.same_site, CookieSameSite::none);
  EXPECT_EQ(b.secure, false);
  EXPECT_EQ(b.http_only, false);
  EXPECT_EQ(view_->added[2].same_site, CookieSameSite::strict);
}

TEST(SameSiteForRestore, ComparesExactly) {
  // The lookup is case-sensitive and falls back to lax. "None" therefore does not loosen a cookie
  // to none, and an unknown or empty text is lax as well.
  struct Case {
    const char* stored;
    CookieSameSite expected;
  } cases[] = {
      {"none", CookieSameSite::none},     {"no_restriction", CookieSameSite::none},
      {"strict", CookieSameSite::strict}, {"lax", CookieSameSite::lax},
      {"None", CookieSameSite::lax},      {"Strict", CookieSameSite::lax},
      {"", CookieSameSite::lax},          {"unspecified", CookieSameSite::lax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_site_for_restore(c.stored), c.expected) << '`' << c.stored << '`';
}

// The engine's failure reaches the log under the step that failed, whichever it is.
TEST_F(RestoreTest, SomeRejectedCookiesStillRestore) {
  struct Case {
    const char* step;
    const char* line;
  } cases[] = {
      {"CreateCookie", "[cookies] webview2 applied 2, 1 failed (e.g. CreateCookie b: rejected)"},
      {"SetSameSite", "[cookies] webview2 applied 2, 1 failed (e.g. SetSameSite b: rejected)"},
      {"AddOrUpdateCookie", "[cookies] webview2 applied 2, 1 failed (e.g. AddOrUpdateCookie b: rejected)"},
  };
  store({stored("a", "1"), stored("b", "2"), stored("c", "3")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    logs_.clear();
    view_->reject = {{"b", {c.step, "rejected"}}};
    run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));
    EXPECT_EQ(logs(), (Lines{c.line, "[cookies] applied 2 cookies from disk",
                             "[cookies] restored persisted Tandor cookies"}));
  }
}

TEST_F(RestoreTest, ApplyErrors) {
  StoredCookie too_late = stored("late", "1");
  too_late.expiration_date = 253402300800;  // one second after the engine's last date
  struct Case {
    const char* label;
    std::vector<StoredCookie> cookies;
    std::map<std::string, FakeWebView::Rejection> reject;
    std::optional<std::string> store_error;
    const char* error;
  } cases[] = {
      {"all rejected, in list order",
       {stored("a", "1"), too_late, stored("b", "2"), stored("c", "3")},
       {{"a", {"CreateCookie", "bad domain"}},
        {"b", {"AddOrUpdateCookie", "bad path"}},
        {"c", {"SetIsSecure", "refused"}}},
       std::nullopt,
       "CreateCookie a: bad domain; SetExpires late: expiry after the year 9999; AddOrUpdateCookie b: "
       "bad path; SetIsSecure c: refused"},
      {"only nameless or domainless",
       {stored("", "1"), stored("x", "2", "")},
       {},
       std::nullopt,
       "no cookies to apply"},
      // The cause of the whole attempt, once, however many cookies there are.
      {"the store cannot be reached",
       {stored("a", "1"), too_late, stored("b", "2")},
       {},
       "ICoreWebView2_2: No such interface supported",
       "ICoreWebView2_2: No such interface supported"},
  };
  for (const Case& c : cases) {
    view_->reject = c.reject;
    view_->store_error = c.store_error;
    auto applied = apply_to_web_view(context(), view_, c.cookies);
    ASSERT_FALSE(applied) << c.label;
    EXPECT_EQ(applied.error(), c.error) << c.label;
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(RestoreTest, AttemptErrorTexts) {
  struct Case {
    const char* label;
    std::function<void(FakeWebView&, Result<std::filesystem::path>&, SessionContext&)> arrange;
    const char* error;
  } cases[] = {
      {"path", [](auto&, auto& resolved, auto&) { resolved = fail("no HOME"); }, "app_data_dir: no HOME"},
      {"not scheduled", [](auto& v, auto&, auto&) { v.post_error = "loop ended"; },
       "with_webview: loop ended"},
      {"task dropped", [](auto& v, auto&, auto&) { v.ui = FakeWebView::Ui::drop; },
       "cookie set wait: the UI task ended without an answer"},
      {"no answer in time",
       [](auto& v, auto&, auto& c) {
         v.ui = FakeWebView::Ui::hold;
         // The task is held and the wait is zero, so the timeout comes at once and the test does
         // not have to sit it out.
         c.ui_wait = milliseconds(0);
       },
       "cookie set wait: timed out"},
      {"the application shuts down while the engine is asked",
       [](auto& v, auto&, auto& c) {
         v.ui = FakeWebView::Ui::hold;
         // The source ends with this function, but the token keeps the shared state, in which the
         // stop has already been requested. The wait then gives up with the same text as for a
         // dropped task, without running into its time limit.
         std::stop_source ended;
         ended.request_stop();
         c.stop = ended.get_token();
       },
       "cookie set wait: the UI task ended without an answer"},
      {"listing fails in the check", [](auto& v, auto&, auto&) { v.list_error = "boom"; },
       "auth check after restore: cookies(): boom"},
  };
  store({stored(kAuth, "t")});
  for (const Case& c : cases) {
    // A fresh view for each case, because the arrangements leave errors and modes set. The context
    // and the call below both use the new one.
    view_ = std::make_shared<FakeWebView>();
    resolved_ = app_dir_;
    SessionContext ctx = context();
    c.arrange(*view_, resolved_, ctx);
    auto outcome = apply_stored_cookies(ctx, view_);
    ASSERT_FALSE(outcome) << c.label;
    EXPECT_EQ(outcome.error(), c.error) << c.label;
    // An attempt marks the file busy. Each way out has to undo that, or later saves would be
    // skipped for good.
    EXPECT_FALSE(file_->cookie_busy()) << c.label;
    // A held task that runs after the wait gave up does no harm.
    for (auto& task : std::exchange(view_->held, {})) task();
  }
}

TEST_F(RestoreTest, RetriesUntilAnAttemptSucceeds) {
  store({stored("a", "1")});
  view_->post_error = "busy";
  on_sleep_ = [this](size_t n) {
    if (n == 1) view_->post_error.reset();
  };
  run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));
  EXPECT_EQ(logs(),
            (Lines{"[cookies] restore retry: with_webview: busy", "[cookies] applied 1 cookies from disk",
                   "[cookies] restored persisted Tandor cookies"}));
  EXPECT_EQ(sleeps(), as_ms({100}));
}

// The check looks only at provider cookies, so a sign-in cookie elsewhere is never found: all ten
// attempts fail, then the start URL loads anyway.
TEST_F(RestoreTest, SignInCookieOutsideProviderDomainsFailsEveryAttempt) {
  store({stored("a", "1"), stored(kAuth, "t", ".example.com")});
  run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));

  EXPECT_EQ(logs(), Lines(10, "[cookies] restore retry: auth cookies missing in webview after restore"));
  // No wait after the tenth failure: the calendar loads at once.
  EXPECT_EQ(sleeps(), as_ms({100, 200, 400, 800, 1600, 3200, 5000, 8000, 12000}));
  EXPECT_EQ(view_->calls.back(), "navigate");
  EXPECT_EQ(view_->navigations, Lines{"https://www.tandor.com/calendar"});
  EXPECT_EQ(spawned_names(), Lines{"cookie-poll"});
  EXPECT_FALSE(file_->cookie_busy());
}

// However far the restore has come, a shutdown ends it: no navigation and no poll. The fixture's
// sleep answers as the real one does once the application ends.
TEST_F(RestoreTest, ShutdownDuringTheWaitsEndsTheRestoreWithoutNavigating) {
  struct Case {
    const char* label;
    std::function<void(std::stop_source&)> arrange;
    Lines calls;
  } cases[] = {
      {"before the first attempt", [](std::stop_source& ended) { ended.request_stop(); }, {}},
      {"while the engine adds the cookies",
       [this](std::stop_source& ended) {
         view_->ui = FakeWebView::Ui::hold;
         view_->on_post_add = [this, ended]() mutable {
           keep_running_ = false;
           ended.request_stop();
         };
       },
       {"post add", "sleep 100"}},
      {"in the wait before a retry",
       [this](std::stop_source&) {
         view_->listings_without_sign_in = 1;
         keep_running_ = false;
       },
       {"post add", "added", "list", "sleep 100"}},
  };
  store({stored(kAuth, "t")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    view_ = std::make_shared<FakeWebView>();
    keep_running_ = true;
    std::stop_source ended;
    c.arrange(ended);
    SessionContext ctx = context();
    ctx.stop = ended.get_token();
    run_cookie_restore(ctx, view_, url("https://www.tandor.com/calendar"));
    EXPECT_EQ(view_->calls, c.calls);
    EXPECT_TRUE(view_->navigations.empty());
    EXPECT_TRUE(spawned_names().empty());
    EXPECT_FALSE(file_->cookie_busy());
    // A held add that the engine answers after the restore ended does no harm.
    for (auto& task : std::exchange(view_->held, {})) task();
  }
}

TEST_F(RestoreTest, FailedNavigationIsLoggedAndThePollStillStarts) {
  view_->navigate_error = "load failed";
  run_cookie_restore(context(), view_, url("https://www.tandor.com/calendar"));
  EXPECT_EQ(logs(),
            (Lines{"[cookies] no persisted cookies", "[cookies] navigate after restore: load failed"}));
  EXPECT_EQ(spawned_names(), Lines{"cookie-poll"});
}

TEST(AuthCookiesPresent, LooksForSignInNamesOnProviderDomains) {
  const Provider provider = testing::test_provider();
  struct Case {
    const char* label;
    std::vector<WebViewCookie> jar;
    bool expected;
  } cases[] = {
      {"global service", {listed("lang", "en"), listed(kAuth, "t")}, true},
      {"china account, lower case",
       {listed("x-tandor-ds-web-session-token", "t", "auth.tandorid.com.cn")},
       true},
      {"other site", {listed(kAuth, "t", ".example.com")}, false},
      {"no dot boundary", {listed(kAuth, "t", "nottandor.com")}, false},
      {"other names only", {listed("lang", "en")}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    // Uses the view alone, without a context or a file, so the result depends on the jar and the
    // provider's domains and nothing else.
    FakeWebView view;
    view.jar = c.jar;
    auto present = auth_cookies_present(provider, view);
    ASSERT_TRUE(present) << c.label;
    EXPECT_EQ(*present, c.expected) << c.label;
  }
  FakeWebView failing;
  failing.list_error = "boom";
  // A failed listing is an error and not "signed out", so a caller can tell the two apart.
  EXPECT_EQ(auth_cookies_present(provider, failing).error(), "cookies(): boom");
}

// --- Saves and redirects while running -----------------------------------------------------------

using RunningTest = SessionTest;

TEST_F(RunningTest, SaveOnAuthWritesOnlyWhenSignedIn) {
  // Signed out, it writes no file at all, not even an empty list, and logs nothing.
  save_on_auth(context(), view_);
  EXPECT_FALSE(std::filesystem::exists(cookies_json()));

  view_->jar = {listed(kAuth, "t")};
  save_on_auth(context(), view_);
  EXPECT_EQ(contents(), serialise_cookies({stored(kAuth, "t")}));
  EXPECT_TRUE(logs().empty());

  view_->list_error = "boom";
  save_on_auth(context(), view_);
  view_->list_error.reset();
  // A new value makes this a real change, so the save cannot be passed over as already written and
  // has to meet the path error.
  view_->jar = {listed(kAuth, "t2")};
  resolved_ = fail("no HOME");
  save_on_auth(context(), view_);
  EXPECT_EQ(logs(), (Lines{"[cookies] save on auth: cookies(): boom",
                           "[cookies] save on auth: app_data_dir: no HOME"}));
}

TEST_F(RunningTest, PostSignInRedirectReturnsToTheBaseUrlWhenSignedIn) {
  const Url base = url("https://www.tandor.com.cn/calendar");
  // The jar is empty, so the redirect waits its 200 ms, finds no sign-in and leaves the page where
  // it is.
  post_sign_in_redirect(context(), base);
  EXPECT_TRUE(view_->navigations.empty());

  view_->jar = {listed(kAuth, "t")};
  post_sign_in_redirect(context(), base);
  EXPECT_EQ(view_->navigations, Lines{"https://www.tandor.com.cn/calendar"});
  EXPECT_EQ(sleeps(), as_ms({200, 200}));

  // The listing error already ends the redirect, so the navigation is not tried and the count
  // below stays at 1. Neither this nor a missing window is logged.
  view_->navigate_error = "dropped";
  view_->list_error = "also dropped";
  post_sign_in_redirect(context(), base);
  main_window_ = false;
  post_sign_in_redirect(context(), base);
  EXPECT_EQ(view_->navigations.size(), 1u);
  EXPECT_TRUE(logs().empty());
}

TEST_F(RunningTest, AuthWindowRedirectLoadsThePopUpInTheMainView) {
  auth_window_redirect(context(), "https://signin.tandorid.com/auth?x=1");
  EXPECT_EQ(view_->navigations, Lines{"https://signin.tandorid.com/auth?x=1"});
  view_->navigate_error = "refused";
  auth_window_redirect(context(), "https://signin.tandorid.com/again");
  EXPECT_EQ(logs(), Lines{"[cookies] navigate auth window: refused"});
  main_window_ = false;
  auth_window_redirect(context(), "https://signin.tandorid.com/none");
  // The refused load counts as an attempt; the third call found no main window and did not reach
  // the view.
  EXPECT_EQ(view_->navigations.size(), 2u);
}

// Each sleep of the poll is one tick; the hook changes the world before the tick's work.
TEST_F(RunningTest, PollSavesEachTickSkipsWhileBusyAndEndsOnQuit) {
  // Entry n is taken before the work of tick n, so it shows what tick n - 1 left behind. The
  // expectations below have to be read with that shift.
  std::map<size_t, std::string> file_at;  // file contents seen at the start of a tick
  std::map<size_t, int> lists_at;
  std::optional<CookieFile::BusyScope> busy;
  on_sleep_ = [&](size_t n) {
    file_at[n] = contents();
    lists_at[n] = view_->lists;
    switch (n) {
      case 2:
        view_->jar = {listed(kAuth, "t")};
        break;  // the user signs in
      case 3:
        // Busy from the start of tick 3 to the start of tick 4. Tick 3 skips, so "lang" reaches
        // the file just with tick 4 and is seen at 5.
        busy.emplace(*file_);
        view_->jar.push_back(listed("lang", "en"));
        break;
      case 4:
        busy.reset();
        break;
      case 5:
        view_->list_error = "boom";
        break;
      case 6:
        // Set during the sixth sleep: the poll must look at the flag after waking and end without
        // another save.
        quit_->exchange(true);
        break;
    }
  };
  cookie_poll(context(), view_);

  // Six waits of five seconds, one before each tick, the last of them cut short by the quit.
  EXPECT_EQ(sleeps(), std::vector<milliseconds>(6, milliseconds(5000)));
  EXPECT_EQ(file_at[2], "<none>");  // signed out: nothing to write
  EXPECT_EQ(file_at[3], serialise_cookies({stored(kAuth, "t")}));
  EXPECT_EQ(file_at[4], file_at[3]);  // busy: skipped without listing
  EXPECT_EQ(lists_at[4], lists_at[3]);
  EXPECT_EQ(file_at[5], serialise_cookies({stored(kAuth, "t"), stored("lang", "en")}));
  EXPECT_EQ(logs(), Lines{"[cookies] poll: cookies(): boom"});
  // The count at the sixth sleep is also the final one, so no listing followed the quit.
  EXPECT_EQ(view_->lists, lists_at[6]);  // nothing after the quit
}

// A failure that lasts is logged once; it is logged again when it changes or comes back after a
// save went through.
TEST_F(RunningTest, PollLogsALastingFailureOnce) {
  // One entry per tick. Ticks 1 to 3 give one line, tick 4 brings another text, tick 5 succeeds
  // and so forgets the last error, and tick 6 logs "gone" again although that text was seen
  // before.
  const std::vector<std::optional<std::string>> error_at{"gone",       "gone", "gone", "other",
                                                         std::nullopt, "gone", "gone"};
  on_sleep_ = [&](size_t n) {
    // The eighth sleep lies past the table and ends the poll; without this the index below would
    // run over the end.
    if (n > error_at.size())
      keep_running_ = false;
    else
      view_->list_error = error_at[n - 1];
  };
  cookie_poll(context(), view_);
  EXPECT_EQ(logs(), (Lines{"[cookies] poll: cookies(): gone", "[cookies] poll: cookies(): other",
                           "[cookies] poll: cookies(): gone"}));
}

// An update install saves the session itself and may fail; the poll pauses meanwhile and goes on
// afterwards instead of ending.
TEST_F(RunningTest, PollPausesDuringAnUpdateInstallAndGoesOnAfterIt) {
  std::map<size_t, int> lists_at;
  on_sleep_ = [&](size_t n) {
    lists_at[n] = view_->lists;
    // The install covers ticks 1 and 2. It is over before the work of tick 3, whose single listing
    // is seen at the fourth sleep.
    if (n == 1) quit_->begin_install();
    if (n == 3) quit_->end_install();
    if (n == 5) keep_running_ = false;
  };
  cookie_poll(context(), view_);
  EXPECT_EQ(lists_at[3], 0);  // nothing listed during the install
  EXPECT_EQ(lists_at[4], 1);  // saving again after it
}

TEST_F(RunningTest, PollEndsWhenTheApplicationShutsDown) {
  view_->jar = {listed(kAuth, "t")};
  on_sleep_ = [this](size_t n) {
    if (n == 2) keep_running_ = false;
  };
  cookie_poll(context(), view_);
  EXPECT_EQ(sleeps().size(), 2u);
  // A saving tick lists the web view once: the save does not need a separate check for the
  // sign-in.
  EXPECT_EQ(view_->lists, 1);  // one save, after the first tick
}

// Where the engine reports cookie changes, a poll tick lists only when one was reported since the
// last save that listed. Each sleep is one tick; `at` runs before the work of tick n, and the
// listings and file contents of every tick are recorded.
class PollWithReportsTest : public SessionTest {
 protected:
  void SetUp() override { view_->reports_changes = true; }

  // Runs `ticks` ticks; returns the listings each of them made.
  std::vector<int> run_poll(size_t ticks, std::function<void(size_t)> at = nullptr) {
    std::vector<int> lists_at;
    sleeps_.clear();
    on_sleep_ = [&](size_t n) {
      lists_at.push_back(view_->lists);
      file_at[n] = contents();
      if (at) at(n);
      if (n > ticks) keep_running_ = false;
    };
    cookie_poll(context(), view_);
    std::vector<int> per_tick;
    for (size_t i = 1; i < lists_at.size(); ++i) per_tick.push_back(lists_at[i] - lists_at[i - 1]);
    return per_tick;
  }

  std::map<size_t, std::string> file_at;  // contents at the start of tick n (before its work)
};

TEST_F(PollWithReportsTest, ListsOnlyAfterAReportedChangeAndSavesItOnThatTick) {
  view_->jar = {listed(kAuth, "t")};
  auto lists = run_poll(5, [&](size_t n) {
    if (n == 3) view_->page_changed([](auto& jar) { jar.push_back(listed("lang", "en")); });
  });
  // The first tick lists: nothing was checked yet.
  EXPECT_EQ(lists, (std::vector<int>{1, 0, 1, 0, 0}));
  EXPECT_EQ(file_at[2], serialise_cookies({stored(kAuth, "t")}));
  EXPECT_EQ(file_at[4], serialise_cookies({stored(kAuth, "t"), stored("lang", "en")}));
}

// A report the engine never sent delays the save by at most kPollListAtLeastEvery ticks.
TEST_F(PollWithReportsTest, WithoutReportsItStillListsEveryFiveMinutes) {
  view_->jar = {listed(kAuth, "t")};
  const size_t every = kPollListAtLeastEvery;
  std::vector<int> expected(2 * every + 1, 0);
  expected[0] = expected[every] = expected[2 * every] = 1;
  EXPECT_EQ(run_poll(2 * every + 1,
                     [&](size_t n) {
                       if (n == 2) view_->jar.push_back(listed("lang", "en"));  // unreported
                     }),
            expected);
  EXPECT_EQ(file_at[every + 2], serialise_cookies({stored(kAuth, "t"), stored("lang", "en")}));
}

// A change reported after the count was read, while the listing ran, is not in that listing; the
// next tick must not take the save as current.
TEST_F(PollWithReportsTest, AChangeDuringTheListingIsListedOnTheNextTick) {
  view_->jar = {listed(kAuth, "t")};
  view_->inside_listing = [this] {
    view_->inside_listing = nullptr;
    view_->page_changed([](auto& jar) { jar.push_back(listed("lang", "en")); });
  };
  EXPECT_EQ(run_poll(3), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(file_at[2], serialise_cookies({stored(kAuth, "t")}));
  EXPECT_EQ(file_at[3], serialise_cookies({stored(kAuth, "t"), stored("lang", "en")}));
}

TEST_F(PollWithReportsTest, AFailedSaveIsTriedAgainWithoutAChange) {
  view_->jar = {listed(kAuth, "t")};
  resolved_ = fail("no HOME");
  EXPECT_EQ(run_poll(3,
                     [&](size_t n) {
                       if (n == 2) resolved_ = app_dir_;
                     }),
            (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(file_at[3], serialise_cookies({stored(kAuth, "t")}));
  EXPECT_EQ(logs(), Lines{"[cookies] poll: app_data_dir: no HOME"});
}

// The restore sets what the file matches without a listing, whether or not the engine reports its
// adds: the first tick after it lists, writes only what differs, and the ticks after it rest.
TEST_F(PollWithReportsTest, AfterARestoreTheNextTickListsOnce) {
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "adds reported" : "adds not reported");
    // Written unlike a save would write it, so that a rewrite of the same cookies shows.
    const std::string text = serialise_cookies({stored(kAuth, "t")}) + "\n";
    store_text(text);
    view_->jar.clear();
    view_->report_own_changes = reported;
    keep_running_ = true;
    ASSERT_TRUE(apply_stored_cookies(context(), view_));
    EXPECT_EQ(run_poll(3), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(contents(), text);
  }
}

// A cookie the engine refused is in the file but not in the engine, and no report says so.
TEST_F(PollWithReportsTest, AfterARestoreWithARefusedCookieTheNextTickSavesWhatTheEngineHolds) {
  store({stored(kAuth, "t"), stored("lang", "en")});
  view_->report_own_changes = false;
  view_->reject["lang"] = {"SetSameSite", "refused"};
  ASSERT_TRUE(file_->persist_session_cookies(*view_));  // an earlier save left the poll at rest
  ASSERT_TRUE(apply_stored_cookies(context(), view_));
  EXPECT_EQ(run_poll(2), (std::vector<int>{1, 0}));
  EXPECT_EQ(contents(), serialise_cookies({stored(kAuth, "t")}));
}

TEST_F(RunningTest, PersistNowSavesTheMainWebView) {
  view_->jar = {listed("a", "1")};
  // With no main window there is nothing to list, and the call returns without a file or a log
  // line.
  main_window_ = false;
  persist_now(context());
  EXPECT_FALSE(std::filesystem::exists(cookies_json()));

  main_window_ = true;
  persist_now(context());
  // Unlike save_on_auth, this writes a list that has no sign-in cookie in it.
  EXPECT_EQ(contents(), serialise_cookies({stored("a", "1")}));
  view_->list_error = "boom";
  persist_now(context());
  EXPECT_EQ(logs(), Lines{"[cookies] persist: cookies(): boom"});
}

// --- Exit ----------------------------------------------------------------------------------------

TEST_F(SessionTest, FirstExitRequestIsReplacedByOneSaveAndAnExitWithZero) {
  view_->jar = {listed(kAuth, "t")};
  ExitPersistOnce sequence;
  EXPECT_EQ(decide_exit_request(context(), sequence), ExitVerdict::refuse);
  EXPECT_EQ(decide_exit_request(context(), sequence), ExitVerdict::proceed);  // while the save runs
  ASSERT_EQ(spawned_names(), Lines{"exit-persist"});
  EXPECT_FALSE(std::filesystem::exists(cookies_json()));

  spawned_[0].second();
  EXPECT_TRUE(quit_->is_set());
  EXPECT_EQ(contents(), serialise_cookies({stored(kAuth, "t")}));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(decide_exit_request(context(), sequence), ExitVerdict::proceed);
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(SessionTest, ExitRequestsAfterAQuitOrAFailedStartProceed) {
  ExitPersistOnce after_quit;
  quit_->exchange(true);
  EXPECT_EQ(decide_exit_request(context(), after_quit), ExitVerdict::proceed);
  EXPECT_FALSE(after_quit.started);
  EXPECT_TRUE(spawned_.empty());

  quit_ = std::make_shared<QuitFlag>();
  ExitPersistOnce failed_start;
  spawn_error_ = "no threads";
  EXPECT_EQ(decide_exit_request(context(), failed_start), ExitVerdict::refuse);
  EXPECT_EQ(decide_exit_request(context(), failed_start), ExitVerdict::proceed);
  EXPECT_FALSE(quit_->is_set());
}

// --- Sign-out ------------------------------------------------------------------------------------

class SignOutTest : public SessionTest {
 protected:
  // Sets up a signed-in application: a host preference beside an unrelated setting, a jar with
  // three provider cookies and a foreign one, and a file with two of them. The tray state has to
  // exist before context() is called, since the context copies the pointer.
  void SetUp() override {
    PersistedSettings settings;
    settings.extra["lumaroHost"] = "www.tandor.com.cn";
    settings.extra["other"] = 7;
    tray_state_ = std::make_shared<TrayBaseState>(webapp_tray_config("Lumaro Calendar"),
                                                  dir_ / "settings.json", std::move(settings));
    view_->jar = {listed(kAuth, "t"), listed("lang", "en", "www.tandor.com"),
                  listed("elsewhere", "1", ".example.com"), listed("acct", "2", ".tandorid.com.cn")};
    store({stored(kAuth, "t"), stored("lang", "en", "www.tandor.com")});
    // A marker that no cookie list would give, so a test can tell a cleared fingerprint from an
    // untouched one.
    file_->set_last_saved_fingerprint("restored");
  }

  bool preference_stored() {
    return tray_state_->with_settings([](PersistedSettings& s) { return s.extra.contains("lumaroHost"); });
  }

  const Url base_ = url("https://www.tandor.com.cn/calendar");
};

TEST_F(SignOutTest, EmptiesTheSessionAndShowsTheBaseUrl) {
  bool busy_inside = true;
  view_->inside_listing = view_->inside_delete =
      view_->inside_clear = [&] { busy_inside &= file_->cookie_busy(); };
  sign_out_session(context(), base_);

  EXPECT_EQ(view_->deleted, (Lines{kAuth, "lang", "acct"}));
  EXPECT_EQ(view_->clears, 1);
  EXPECT_EQ(contents(), "[]");
  EXPECT_EQ(file_->last_saved_fingerprint_for_tests(), "");
  EXPECT_FALSE(preference_stored());
  auto settings_file = parse_json_strict(read_file(dir_ / "settings.json").value_or(""));
  ASSERT_TRUE(settings_file);
  EXPECT_FALSE(settings_file->contains("lumaroHost"));
  EXPECT_EQ((*settings_file)["other"], 7);
  EXPECT_EQ(sleeps(), as_ms({50}));
  EXPECT_EQ(view_->navigations, Lines{"https://www.tandor.com.cn/calendar"});
  EXPECT_EQ(shows_, 1);
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(busy_inside);
  EXPECT_FALSE(file_->cookie_busy());
}

// A save killed part-way, in an earlier run or this one, left the session behind in a temporary
// file; signing out removes it with the file's own contents.
TEST_F(SignOutTest, RemovesEveryTemporaryOfTheCookieFile) {
  const std::string session_text = serialise_cookies({stored(kAuth, "t")});
  const std::string own = "cookies.tmp." + std::to_string(testing::current_process_id());
  // Covers files of other processes and of this one. Unlike at start, a sign-out takes its own
  // temporary too; notes.txt shows that unrelated files stay.
  for (const std::string name : {"cookies.tmp.1", "cookies.tmp.31337", own.c_str(), "notes.txt"}) {
    ASSERT_TRUE(write_file(app_dir_ / name, session_text, 0600, Flush::no));
  }
  sign_out_session(context(), base_);
  EXPECT_EQ(contents(), "[]");
  EXPECT_EQ(testing::names_in(app_dir_), (Lines{"cookies.json", "notes.txt"}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(SignOutTest, FailuresAreLoggedAndTheSequenceGoesOn) {
  view_->delete_errors[kAuth] = "locked";
  view_->clear_error = "still in use";
  view_->navigate_error = "gone";
  // Without a folder neither the empty file nor the removal of temporaries can work, yet a single
  // line about it is expected.
  resolved_ = fail("no HOME");
  sign_out_session(context(), base_);

  // The first deletion fails and the other two are still tried.
  EXPECT_EQ(view_->deleted, (Lines{kAuth, "lang", "acct"}));
  EXPECT_EQ(logs(),
            (Lines{"[cookies] delete failed: locked", "[cookies] clear browsing data: still in use",
                   "[cookies] sign out: app_data_dir: no HOME", "[cookies] navigate after sign out: gone"}));
  EXPECT_FALSE(preference_stored());
  EXPECT_EQ(shows_, 1);
  EXPECT_FALSE(file_->cookie_busy());
}

TEST_F(SignOutTest, FailedListingSkipsToClearingSilently) {
  view_->list_error = "boom";
  sign_out_session(context(), base_);
  // Without a list there is nothing to delete singly. Clearing the browsing data covers those
  // cookies, and the failed listing leaves no log line.
  EXPECT_TRUE(view_->deleted.empty());
  EXPECT_EQ(view_->clears, 1);
  EXPECT_EQ(contents(), "[]");
  EXPECT_TRUE(logs().empty());
}

TEST_F(SignOutTest, WithoutAMainWindowNothingHappens) {
  main_window_ = false;
  const std::string before = contents();
  sign_out_session(context(), base_);
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(file_->last_saved_fingerprint_for_tests(), "restored");
  EXPECT_TRUE(preference_stored());
  EXPECT_EQ(view_->clears, 0);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(shows_, 0);
  EXPECT_TRUE(logs().empty());
}

// The sign-out empties the file without a listing, and an engine need not report what its clearing
// removed: the poll's next tick lists (and finds nothing to write), and a new sign-in is saved.
TEST_F(SignOutTest, WithChangeReportsThePollListsAfterTheSignOutAndSavesTheNextSignIn) {
  view_->reports_changes = true;
  view_->report_own_changes = false;
  ASSERT_TRUE(file_->persist_session_cookies(*view_));  // the poll was at rest
  ASSERT_TRUE(file_->unchanged_since_save(*view_));
  sign_out_session(context(), base_);
  ASSERT_EQ(contents(), "[]");
  EXPECT_FALSE(file_->unchanged_since_save(*view_));
  sleeps_.clear();  // the sign-out's own

  std::vector<int> lists_at;
  std::map<size_t, std::string> file_at;
  on_sleep_ = [&](size_t n) {
    lists_at.push_back(view_->lists);
    file_at[n] = contents();
    if (n == 2) view_->page_changed([](auto& jar) { jar = {listed(kAuth, "u")}; });
    if (n == 4) keep_running_ = false;
  };
  cookie_poll(context(), view_);
  EXPECT_EQ(lists_at, (std::vector<int>{lists_at[0], lists_at[0] + 1, lists_at[0] + 2, lists_at[0] + 2}));
  EXPECT_EQ(file_at[2], "[]");
  EXPECT_EQ(file_at[3], serialise_cookies({stored(kAuth, "u")}));
}

// A save already listing the old cookies when the sign-out begins writes them first; the sign-out's
// "[]" comes last, and the poll after it finds nothing to write.
TEST_F(SignOutTest, SaveUnderWayWhenTheSignOutBeginsDoesNotOutliveIt) {
  // Reads the counter under the view's mutex, because the save and the sign-out count it on other
  // threads.
  auto lists = [this] {
    std::lock_guard lock(view_->mutex);
    return view_->lists;
  };
  testing::Latch listing(1), release(1);
  view_->inside_listing = [&] {
    // The fake runs a copy of the hook, so clearing the member does not destroy the function that
    // is executing.
    view_->inside_listing = nullptr;  // only the save's listing waits
    listing.count_down();
    release.wait();
  };
  Status saved;
  std::thread save([&] { saved = file_->persist_session_cookies(*view_); });
  // The save is now inside its listing with the old cookies in hand and holds the session lock,
  // before the sign-out thread exists.
  listing.wait();
  std::thread sign_out([&] { sign_out_session(context(), base_); });
  while (!file_->cookie_busy()) std::this_thread::yield();
  // Give a sign-out that does not wait for the save the chance to finish first. The correct one
  // cannot list before the release, so the outcome never depends on how long this takes.
  for (int i = 0; i < 100000 && lists() < 2; ++i) std::this_thread::yield();
  release.count_down();
  save.join();
  sign_out.join();

  EXPECT_TRUE(saved) << saved.error();
  EXPECT_EQ(contents(), "[]");
  // The sign-out went through to its end after waiting, and "[]" above was written after the
  // save's list.
  EXPECT_EQ(view_->clears, 1);
  on_sleep_ = [this](size_t n) {
    // Lets two ticks do their work and ends the poll at the third. The jar was cleared, so there
    // is no old cookie left for them to bring back.
    if (n == 3) quit_->exchange(true);
  };
  cookie_poll(context(), view_);
  EXPECT_EQ(contents(), "[]");
}

// A restore attempt may run while the user signs out. Its end must not let saves through while the
// sign-out still clears the web view: such a save could write the cookies being signed out of.
TEST_F(SignOutTest, ARestoreAttemptDuringTheSignOutWaitsForItAndFindsTheFileEmptied) {
  // The attempt comes when the engine has been cleared and the file still holds the old session:
  // read then and applied after, it would sign the user back in.
  std::future<Result<RestoreOutcome>> restore;
  bool waited_for_the_sign_out = false;
  view_->after_clear = [&] {
    restore = std::async(std::launch::async, [this] { return apply_stored_cookies(context(), view_); });
    // On the fake web view an attempt let through ends at once; this one must wait for the sign-out.
    waited_for_the_sign_out = restore.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  };
  sign_out_session(context(), base_);
  ASSERT_TRUE(restore.valid());
  auto outcome = restore.get();
  ASSERT_TRUE(outcome) << outcome.error();

  EXPECT_TRUE(waited_for_the_sign_out);
  EXPECT_EQ(contents(), "[]");
  EXPECT_TRUE(std::ranges::none_of(view_->jar, [](const WebViewCookie& c) { return c.name == kAuth; }));
  // The sign-out's own page load saves what the web view holds, which is no session.
  save_on_auth(context(), view_);
  EXPECT_EQ(contents(), "[]");

  EXPECT_FALSE(file_->cookie_busy());
  view_->jar = {listed(kAuth, "new")};
  EXPECT_TRUE(file_->persist_session_cookies(*view_));
  EXPECT_EQ(contents(), serialise_cookies({stored(kAuth, "new")}));
}

// --- When the web view's callbacks start the routines --------------------------------------------

TEST(SessionConditions, PageLoadSavesOnFinishedProviderPages) {
  const Provider provider = testing::test_provider();
  using Event = shell::PageLoadEvent;
  // Two things have to hold: the event is `finished`, and the url's host is a provider domain or
  // lies below one, in any case. Pages without such a host, the application's own scheme and
  // about:blank among them, do not trigger a save.
  struct Case {
    Event event;
    const char* url;
    bool expected;
  } cases[] = {
      {Event::finished, "https://www.tandor.com/calendar", true},
      {Event::started, "https://www.tandor.com/calendar", false},
      {Event::finished, "https://WWW.TANDOR.COM.CN/", true},
      {Event::finished, "https://signin.tandorid.com/auth", true},
      {Event::finished, "https://example.com/", false},
      {Event::finished, "https://tandor.com.evil.test/", false},
      {Event::finished, "lumaro://localhost/index.html", false},
      {Event::finished, "about:blank", false},
      {Event::finished, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_save_on_page_load(provider, c.event, c.url), c.expected)
        << c.url << (c.event == Event::started ? " (started)" : " (finished)");
  }
}

TEST(SessionConditions, RedirectAfterSignInFromABareRegionalRoot) {
  const Provider provider = testing::test_provider();
  // The bare China root redirects although the base is on the other region's host. The base page
  // itself does not, not even when it is a root, which keeps the redirect from repeating itself.
  // Text that is not a url gives false and no error.
  struct Case {
    const char* url;
    const char* base;
    bool expected;
  } cases[] = {
      {"https://tandor.com.cn", "https://www.tandor.com/calendar", true},
      {"https://www.tandor.com/calendar", "https://www.tandor.com/calendar", false},
      {"https://www.tandor.com/", "https://www.tandor.com/", false},
      {"not a url", "https://www.tandor.com/calendar", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_redirect_after_sign_in(provider, c.url, url(c.base)), c.expected)
        << c.url << " on " << c.base;
  }
}

TEST(SessionConditions, AuthPopUpsAreProviderOrSignInPages) {
  const Provider provider = testing::test_provider();
  // The host decides, with the same dot boundary as for cookies: "evil-tandorid.com" merely ends
  // in the provider's text. The mail address names a provider domain, but a mailto url has no host
  // to match.
  struct Case {
    const char* url;
    bool expected;
  } cases[] = {
      {"https://signin.tandorid.com/auth", true},
      {"https://account.tandorid.com.cn/", true},
      {"https://www.tandor.com/calendar", true},
      {"https://help.tandor.com/", true},
      {"https://example.com/", false},
      {"https://evil-tandorid.com/", false},
      {"about:blank#blocked", false},
      {"mailto:someone@tandor.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_auth_popup(provider, c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace lumaro
