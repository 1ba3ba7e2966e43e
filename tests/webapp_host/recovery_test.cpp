#include "webapp_host/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/webapp_host/test_provider.h"

namespace lumaro {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Do = Recovery::Step::Do;
using Kind = shell::LoadError::Kind;
using Certificate = shell::LoadError::Certificate;

constexpr const char* kBase = "https://www.tandor.com/calendar";

// The defaults suit tests that care about the kind alone; certificate problems matter for
// Kind::tls.
shell::LoadError load_error(std::string url, Kind kind, std::string detail = "boom",
                            std::vector<Certificate> certificate = {}) {
  return {std::move(url), kind, std::move(detail), std::move(certificate)};
}

// Name resolution and an unreachable network count as offline, TLS errors as insecure, and the
// other kinds listed as unreachable. When a certificate has both a wrong name and a past expiry,
// the problem text tells of the wrong name alone. The host normally comes from the failed address,
// but when that address is not one to retry, both host and retry address come from the base URL.
TEST(DescribeFailureTest, NamesTheFailureTheHostAndWhereToTryAgain) {
  struct Case {
    shell::LoadError error;
    FailureKind kind;
    const char* host;
    const char* retry_url;
    const char* problem;
    const char* detail;
  } cases[] = {
      {load_error("https://www.tandor.com.cn/calendar?x=1", Kind::name_resolution,
                  "Error resolving \u201cwww.tandor.com.cn\u201d: Name or service not known"),
       FailureKind::offline, "www.tandor.com.cn", "https://www.tandor.com.cn/calendar?x=1", "",
       "Error resolving \u201cwww.tandor.com.cn\u201d: Name or service not known"},
      {load_error("https://www.tandor.com/calendar", Kind::network_unreachable), FailureKind::offline,
       "www.tandor.com", kBase, "", "boom"},
      {load_error("https://signin.tandorid.com/login", Kind::connection, "Connection refused"),
       FailureKind::unreachable, "signin.tandorid.com", "https://signin.tandorid.com/login", "",
       "Connection refused"},
      {load_error("https://www.tandor.com/calendar", Kind::timeout), FailureKind::unreachable,
       "www.tandor.com", kBase, "", "boom"},
      {load_error("https://www.tandor.com/calendar", Kind::tls, "TLS",
                  {Certificate::wrong_name, Certificate::expired}),
       FailureKind::insecure, "www.tandor.com", kBase, "the certificate is for another site", "TLS"},
      {load_error("https://www.tandor.com/calendar", Kind::tls, "TLS", {Certificate::expired}),
       FailureKind::insecure, "www.tandor.com", kBase, "the certificate has expired", "TLS"},
      // The application's own pages and chrome addresses are never retried: the calendar is.
      {load_error("lumaro://localhost/index.html", Kind::other), FailureKind::unreachable, "www.tandor.com",
       kBase, "", "boom"},
      {load_error("https://www.tandor.com/__lumaro_win_chrome__/refresh", Kind::connection),
       FailureKind::unreachable, "www.tandor.com", kBase, "", "boom"},
      // An address in the engine's words keeps its query out of the page and the log.
      {load_error("https://www.tandor.com/calendar", Kind::other,
                  "Could not load https://www.tandor.com/a?token=secret#x now"),
       FailureKind::unreachable, "www.tandor.com", kBase, "", "Could not load https://www.tandor.com/a now"},
  };
  for (const auto& c : cases) {
    PageFailure failure = describe_failure(c.error, testing::url(kBase));
    EXPECT_EQ(failure.kind, c.kind) << c.error.url;
    EXPECT_EQ(failure.host, c.host) << c.error.url;
    EXPECT_EQ(failure.retry_url, c.retry_url) << c.error.url;
    EXPECT_EQ(failure.problem, c.problem) << c.error.url;
    EXPECT_EQ(failure.detail, c.detail) << c.error.url;
  }
}

// Encoding keeps a value from splitting into further parameters: the detail a&b=c travels as
// a%26b%3Dc, and the retry address keeps its own query in one piece.
TEST(ErrorPageTest, CarriesEveryValuePercentEncoded) {
  PageFailure failure{FailureKind::insecure, "www.tandor.com", "a&b=c", "the certificate has expired",
                      "https://www.tandor.com/calendar?x=1&y=2"};
  EXPECT_EQ(error_page_for(failure),
            "error.html?kind=insecure&host=www.tandor.com&problem=the%20certificate%20has%20expired"
            "&detail=a%26b%3Dc&retry=https%3A%2F%2Fwww.tandor.com%2Fcalendar%3Fx%3D1%26y%3D2");
  // Empty values are left out together with their names, so this address has no problem or detail
  // parameter.
  EXPECT_EQ(error_page_for({FailureKind::offline, "h", "", "", "https://h/"}),
            "error.html?kind=offline&host=h&retry=https%3A%2F%2Fh%2F");
  EXPECT_TRUE(is_app_page("lumaro://localhost/error.html?kind=offline"));
  // The application's scheme counts at the start of the address, not somewhere inside a path.
  EXPECT_FALSE(is_app_page("https://www.tandor.com/lumaro://localhost/"));
}

// Attempts count from zero: attempt 0 waits 2 seconds, attempt 3 waits 30, and from attempt 4 on
// the delay stays at 60.
TEST(RetryDelayTest, GrowsThenStaysAtAMinute) {
  std::vector<std::chrono::seconds> delays;
  for (int attempt = 0; attempt < 7; ++attempt) delays.push_back(retry_delay(attempt));
  EXPECT_THAT(delays, ElementsAre(2s, 5s, 15s, 30s, 60s, 60s, 60s));
}

class RecoveryTest : public ::testing::Test {
 protected:
  // Takes a log sink and a clock. Both callbacks use members declared further down, which are
  // constructed later, so they may run only once the fixture is complete.
  Recovery recovery_{[this](std::string_view line) { logs_.emplace_back(line); }, [this] { return now_; }};
  std::vector<std::string> logs_;
  // Stands still unless a test advances it, so crash intervals are exact and no test has to sleep.
  std::chrono::steady_clock::time_point now_{};
  const Url base_ = testing::url(kBase);
};

TEST_F(RecoveryTest, AFailureEpisodeRetriesWhileShownAndEndsWhenAPageLoads) {
  auto shown = recovery_.load_failed(
      load_error("https://www.tandor.com/calendar?q=1", Kind::name_resolution, "Name or service not known"),
      base_);
  EXPECT_EQ(shown.what, Do::show_error);
  EXPECT_TRUE(shown.url.starts_with("error.html?kind=offline&host=www.tandor.com"));
  const uint64_t episode = recovery_.episode();
  ASSERT_NE(episode, 0u);

  // The error page itself loading changes nothing; a hidden window is not retried.
  recovery_.page_loaded("lumaro://localhost/error.html?kind=offline");
  EXPECT_EQ(recovery_.retry_due(episode, 2s, /*window_shown=*/false), Recovery::Step{});
  EXPECT_EQ(recovery_.retry_due(episode + 1, 2s, true), Recovery::Step{});
  EXPECT_EQ(recovery_.network_changed(false), Recovery::Step{});
  EXPECT_EQ(recovery_.retry_due(episode, 5s, true),
            (Recovery::Step{Do::retry, "https://www.tandor.com/calendar?q=1"}));
  // The host loads the calendar for a refresh itself; during a failure the log tells it apart.
  recovery_.refresh_asked();

  // The retry fails as well: the same episode goes on.
  recovery_.load_failed(
      load_error("https://www.tandor.com/calendar?q=1", Kind::connection, "Connection refused"), base_);
  EXPECT_EQ(recovery_.episode(), episode);
  EXPECT_EQ(recovery_.network_changed(true),
            (Recovery::Step{Do::retry, "https://www.tandor.com/calendar?q=1"}));
  recovery_.page_loaded("https://www.tandor.com/calendar?q=1");
  EXPECT_EQ(recovery_.episode(), 0u);
  EXPECT_EQ(recovery_.retry_due(episode, 15s, true), Recovery::Step{});
  EXPECT_EQ(recovery_.network_changed(true), Recovery::Step{});
  recovery_.refresh_asked();
  EXPECT_THAT(
      logs_, ElementsAre("[lumaro] load failed: www.tandor.com: Name or service not known",
                         "[lumaro] retry after a pause of 5 s", "[lumaro] retry on refresh",
                         "[lumaro] load failed: www.tandor.com: Connection refused",
                         "[lumaro] retry as the network came back",
                         "[lumaro] reloaded after the network came back (2 failed loads of www.tandor.com)"));

  // A new failure is a new episode.
  recovery_.load_failed(load_error("https://www.tandor.com/calendar", Kind::timeout, "timed out"), base_);
  EXPECT_GT(recovery_.episode(), episode);
}

// Monitors report an available network on every route change, and may fold a short loss and the
// return into one report: an available network retries once per failed load, never more often.
TEST_F(RecoveryTest, AnAvailableNetworkRetriesOncePerFailedLoad) {
  recovery_.load_failed(load_error("https://www.tandor.com/calendar", Kind::name_resolution), base_);
  // A report of a lost network neither retries nor uses up the one retry that the next available
  // report may start.
  EXPECT_EQ(recovery_.network_changed(false), Recovery::Step{});
  EXPECT_EQ(recovery_.network_changed(true).what, Do::retry);
  // The same report again, and again: nothing until the retry has failed too.
  EXPECT_EQ(recovery_.network_changed(true), Recovery::Step{});
  // A reported loss does not bring the retry back either; another load_failed() does, as the
  // following lines show.
  EXPECT_EQ(recovery_.network_changed(false), Recovery::Step{});
  EXPECT_EQ(recovery_.network_changed(true), Recovery::Step{});
  recovery_.load_failed(load_error("https://www.tandor.com/calendar", Kind::name_resolution), base_);
  // A loss and return folded into one report still retries.
  EXPECT_EQ(recovery_.network_changed(true).what, Do::retry);
}

// A transfer cancelled below the engine says nothing about the cause: nothing is shown or logged
// for it or its retry at once, and the episode's timer finds out.
TEST_F(RecoveryTest, AnInterruptedLoadStartsAQuietEpisode) {
  const auto interrupted = load_error("https://www.tandor.com/calendar", Kind::interrupted);
  EXPECT_EQ(recovery_.load_failed(interrupted, base_), (Recovery::Step{Do::retry, kBase}));
  ASSERT_NE(recovery_.episode(), 0u);
  // Interrupted again: the timer's retry comes next, not another at once.
  EXPECT_EQ(recovery_.load_failed(interrupted, base_), Recovery::Step{});
  EXPECT_EQ(recovery_.retry_due(recovery_.episode(), 2s, true), (Recovery::Step{Do::retry, kBase}));
  EXPECT_EQ(
      recovery_
          .load_failed(
              load_error("https://www.tandor.com/calendar", Kind::tls, "TLS", {Certificate::expired}), base_)
          .what,
      Do::show_error);
  EXPECT_THAT(logs_, ElementsAre("[lumaro] retry after a pause of 2 s",
                                 "[lumaro] load failed: www.tandor.com: the certificate has expired"));
}

// The log line gives the certificate problem in place of the engine's own text, here "TLS".
TEST_F(RecoveryTest, TlsFailuresNameTheCertificateProblem) {
  recovery_.load_failed(
      load_error("https://www.tandor.com/calendar", Kind::tls, "TLS", {Certificate::wrong_name}), base_);
  EXPECT_THAT(logs_,
              ElementsAre("[lumaro] load failed: www.tandor.com: the certificate is for another site"));
}

TEST_F(RecoveryTest, ACrashReloadsOnceAndASecondWithinAMinuteShowsTheErrorPage) {
  EXPECT_EQ(recovery_.web_process_terminated(shell::ProcessEnd::crashed, kBase, base_, true).what,
            Do::reload);
  recovery_.page_loaded(kBase);
  now_ += 30s;
  auto second = recovery_.web_process_terminated(shell::ProcessEnd::crashed, kBase, base_, true);
  EXPECT_EQ(second.what, Do::show_error);
  EXPECT_TRUE(second.url.starts_with("error.html?kind=crashed&host=www.tandor.com"));
  EXPECT_THAT(second.url, ::testing::HasSubstr("&retry=https%3A%2F%2Fwww.tandor.com%2Fcalendar"));
  // The user chooses when to try again: no automatic retry after crashes.
  EXPECT_EQ(recovery_.retry_due(recovery_.episode(), 2s, true), Recovery::Step{});
  EXPECT_EQ(recovery_.network_changed(true), Recovery::Step{});
  recovery_.refresh_asked();
  now_ += 61s;
  EXPECT_EQ(recovery_.web_process_terminated(shell::ProcessEnd::out_of_memory, kBase, base_, true).what,
            Do::reload);
  EXPECT_THAT(logs_, ElementsAre("[lumaro] web process terminated: crashed",
                                 "[lumaro] reloaded after the web process terminated",
                                 "[lumaro] web process terminated: crashed", "[lumaro] retry on refresh",
                                 "[lumaro] web process terminated: ran out of memory"));
}

// With the window hidden the reload is only remembered. window_shown() hands it out once, so
// showing the window again does not reload a second time.
TEST_F(RecoveryTest, ACrashWhileHiddenReloadsWhenShown) {
  EXPECT_EQ(recovery_.web_process_terminated(shell::ProcessEnd::other, kBase, base_, false),
            Recovery::Step{});
  EXPECT_EQ(recovery_.window_shown().what, Do::reload);
  EXPECT_EQ(recovery_.window_shown(), Recovery::Step{});
}

// A hang as the host sees it: reports at given seconds, the host's timer every second while a
// hang lasts, and what happens to the window meanwhile.
struct HangEvent {
  enum What { unresponsive, responsive, crash, show, hide };
  int at;  // seconds
  What what;
};

// Reports every 5 s from `from` to `to`, both included, as both backends send them during a hang.
std::vector<HangEvent> reports(int from, int to) {
  std::vector<HangEvent> events;
  for (int at = from; at <= to; at += 5) events.push_back({at, HangEvent::unresponsive});
  return events;
}

std::vector<HangEvent> operator+(std::vector<HangEvent> a, const std::vector<HangEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* kWaiting = "[lumaro] the page is not responding; waiting";
constexpr const char* kAnswers = "[lumaro] the page responds again";
constexpr const char* kHangReloading = "[lumaro] the page did not respond for 30 s; reloading";
constexpr const char* kCrashed = "[lumaro] web process terminated: crashed";

TEST(RecoveryHangTest, WaitsOutAHangReloadsOnlyOneThatLastsAndNeverCountsItAsACrash) {
  using E = HangEvent;
  struct Case {
    const char* name;
    std::vector<HangEvent> events;
    int until;                       // seconds the host runs
    std::vector<std::string> steps;  // "<second> <step>" of every step that does something
    std::vector<std::string> logs;
  } cases[] = {
      {"a short hang whose end is reported",
       {{3, E::unresponsive}, {8, E::unresponsive}, {9, E::responsive}},
       60,
       {},
       {kWaiting, kAnswers}},
      {"a short hang whose reports stop",
       {{3, E::unresponsive}, {8, E::unresponsive}},
       60,
       {},
       {kWaiting, kAnswers}},
      // Past the gap the hang is over: the reports that come later are a new hang, counted afresh.
      {"reports that stop for over 15 s end the hang",
       reports(0, 10) + reports(35, 75),
       80,
       {"65 reload"},
       {kWaiting, kAnswers, kWaiting, kHangReloading}},
      {"reports 5 s apart for a minute",
       reports(0, 60),
       90,
       {"30 reload"},
       {kWaiting, kHangReloading, kAnswers}},
      // The host's timer reloads at 30 s even when no report comes then.
      {"a long hang with no report at 30 s",
       {{0, E::unresponsive},
        {7, E::unresponsive},
        {14, E::unresponsive},
        {21, E::unresponsive},
        {28, E::unresponsive},
        {35, E::unresponsive},
        {36, E::responsive}},
       45,
       {"30 reload"},
       {kWaiting, kHangReloading, kAnswers}},
      {"a hang that goes on after its reload",
       reports(0, 40) + std::vector<E>{{41, E::responsive}},
       45,
       {"30 reload"},
       {kWaiting, kHangReloading, kAnswers}},
      // The hang's reload is no crash: the first real crash after it reloads as well, and only a
      // second one within a minute shows the error page.
      {"crashes after a hang's reload",
       reports(0, 30) + std::vector<E>{{35, E::crash}, {50, E::crash}},
       60,
       {"30 reload", "35 reload", "50 show_error"},
       {kWaiting, kHangReloading, kCrashed, kCrashed}},
      {"a hidden window's long hang reloads when shown",
       std::vector<E>{{0, E::hide}} + reports(0, 50) + std::vector<E>{{42, E::show}},
       70,
       {"42 reload"},
       {kWaiting, kHangReloading, kAnswers}},
      {"a hidden window's hang that ends before it is shown",
       std::vector<E>{{0, E::hide}} + reports(0, 35) + std::vector<E>{{36, E::responsive}, {40, E::show}},
       50,
       {},
       {kWaiting, kAnswers}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> logs;
    auto now = std::chrono::steady_clock::time_point{};
    Recovery recovery([&logs](std::string_view line) { logs.emplace_back(line); }, [&now] { return now; });
    const Url base = testing::url(kBase);
    bool shown = true;
    std::vector<std::string> steps;
    auto note = [&](int at, const Recovery::Step& step) {
      static constexpr const char* kDo[] = {"nothing", "show_error", "retry", "reload"};
      if (step.what != Do::nothing)
        steps.push_back(std::to_string(at) + " " + kDo[static_cast<int>(step.what)]);
    };
    for (int at = 0; at <= c.until; ++at) {
      now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(at);
      for (const HangEvent& event : c.events) {
        if (event.at != at) continue;
        switch (event.what) {
          case E::unresponsive:
          case E::responsive: {
            const auto state = event.what == E::unresponsive ? shell::Responsiveness::unresponsive
                                                             : shell::Responsiveness::responsive;
            note(at, recovery.web_process_responsiveness(state, shown));
            break;
          }
          case E::crash:
            note(at, recovery.web_process_terminated(shell::ProcessEnd::crashed, kBase, base, shown));
            break;
          case E::show:
            shown = true;
            note(at, recovery.window_shown());
            break;
          case E::hide:
            shown = false;
            break;
        }
      }
      if (recovery.hang() != 0) note(at, recovery.hang_due(recovery.hang(), shown));
    }
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
  }
}

TEST_F(RecoveryTest, EveryHangHasItsNumberAndAStaleTimerDoesNothing) {
  EXPECT_EQ(recovery_.hang(), 0u);
  recovery_.web_process_responsiveness(shell::Responsiveness::unresponsive, true);
  const uint64_t first = recovery_.hang();
  ASSERT_NE(first, 0u);
  recovery_.web_process_responsiveness(shell::Responsiveness::responsive, true);
  EXPECT_EQ(recovery_.hang(), 0u);
  recovery_.web_process_responsiveness(shell::Responsiveness::unresponsive, true);
  EXPECT_GT(recovery_.hang(), first);
  // The first hang's timer, late: the second hang is not yet 30 s old, and is no business of it.
  for (int report = 0; report < 2; ++report) {
    now_ += 10s;
    recovery_.web_process_responsiveness(shell::Responsiveness::unresponsive, true);
  }
  now_ += 11s;
  EXPECT_EQ(recovery_.hang_due(first, true), Recovery::Step{});
  EXPECT_EQ(recovery_.hang_due(recovery_.hang(), true).what, Do::reload);
  // The reloaded page says why it was loaded again.
  recovery_.page_loaded(kBase);
  EXPECT_EQ(logs_.back(), "[lumaro] reloaded after the page did not respond");
  // A crash ends the hang with the process that did not answer.
  recovery_.web_process_terminated(shell::ProcessEnd::crashed, kBase, base_, true);
  EXPECT_EQ(recovery_.hang(), 0u);
}

}  // namespace
}  // namespace lumaro
