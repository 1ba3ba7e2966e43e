// Benchmarks of the logic that runs on every poll and every navigation. Run with
// scripts/bench.sh; compare numbers from the same machine only.
#include <benchmark/benchmark.h>

#include "base/url.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"
#include "tray_base/settings.h"
#include "webapp_host/chrome_action.h"
#include "webapp_host/cookies/cookie_file.h"
#include "webapp_host/provider_hosts.h"
#include "webapp_host/region_host.h"

namespace lumaro {
namespace {

// A signed-in provider session is a few dozen cookies; a busy one can have more.
std::vector<WebViewCookie> session_cookies(int count) {
  std::vector<WebViewCookie> cookies;
  for (int i = 0; i < count; ++i) {
    WebViewCookie c;
    c.name = i == 0 ? "X-TANDOR-WEBAUTH-TOKEN" : "cookie-" + std::to_string(i);
    c.value = std::string(120, static_cast<char>('a' + i % 26));
    c.domain = i % 2 ? ".tandor.com" : "www.tandor.com";
    c.path = "/";
    c.expiry = WebViewCookie::Expiry::at;
    c.expires_unix = 1'900'000'000;
    cookies.push_back(std::move(c));
  }
  return cookies;
}

class ListedCookies : public CookieSource {
 public:
  explicit ListedCookies(std::vector<WebViewCookie> cookies) : cookies_(std::move(cookies)) {}
  Result<std::vector<WebViewCookie>> list_cookies() override { return cookies_; }

 private:
  std::vector<WebViewCookie> cookies_;
};

// The poll's usual case: nothing changed, so the save lists, reads, compares and writes nothing.
void BM_PersistUnchanged(benchmark::State& state) {
  testing::TempDir dir;
  CookieFile file(
      testing::test_provider(), [&] { return Result<std::filesystem::path>(dir.path()); },
      [] { return int64_t{1'700'000'000}; });
  ListedCookies webview(session_cookies(static_cast<int>(state.range(0))));
  if (!file.persist_session_cookies(webview)) state.SkipWithError("first save failed");
  for (auto _ : state) benchmark::DoNotOptimize(file.persist_session_cookies(webview));
}
BENCHMARK(BM_PersistUnchanged)->Arg(10)->Arg(40)->Arg(200)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ParseCookieFile(benchmark::State& state) {
  std::vector<StoredCookie> stored;
  for (const auto& c : session_cookies(static_cast<int>(state.range(0)))) {
    stored.push_back(*from_webview_cookie(testing::test_provider(), c, 1'700'000'000));
  }
  const std::string text = serialise_cookies(stored);
  for (auto _ : state) benchmark::DoNotOptimize(parse_cookies(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCookieFile)->Arg(40)->Arg(200);

// What the navigation callbacks decide: the chrome path for every frame's navigation, the region and
// the landing on the bare root for each load of the main frame.
void BM_NavigationDecision(benchmark::State& state) {
  const Provider provider = testing::test_provider();
  const Url base = Url::parse("https://www.tandor.com/calendar").value();
  const char* targets[] = {"https://www.tandor.com/calendar/week?date=2026-12-14",
                           "https://www.tandor.com.cn/",
                           "https://signin.tandorid.com/auth?redirect=https%3A%2F%2Fwww.tandor.com",
                           "https://www.tandor.com/__lumaro_win_chrome__/minimize"};
  size_t i = 0;
  for (auto _ : state) {
    auto url = Url::parse(targets[i++ % std::size(targets)]);
    bool action = parse_chrome_action(*url).has_value();
    auto region = canonical_region_host(provider, url->host());
    bool lands = lands_on_calendar_root(provider, *url, base);
    benchmark::DoNotOptimize(action);
    benchmark::DoNotOptimize(region);
    benchmark::DoNotOptimize(lands);
  }
}
BENCHMARK(BM_NavigationDecision);

void BM_SerialiseSettings(benchmark::State& state) {
  PersistedSettings settings;
  settings.extra["lumaroHost"] = "www.tandor.com.cn";
  settings.window_bounds = Json{{"x", 10}, {"y", 20}, {"width", 1280}, {"height", 800}};
  for (auto _ : state) benchmark::DoNotOptimize(serialise_settings(settings));
}
BENCHMARK(BM_SerialiseSettings);

}  // namespace
}  // namespace lumaro

BENCHMARK_MAIN();
