// When a page fails to load, the web engine's content process dies or stops answering: which page
// the application shows instead, when it tries again, and what it logs. Plain logic on the UI
// thread; the host carries out the steps and owns the timers that call `retry_due` and `hang_due`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "shell/shell.h"

namespace lumaro {

enum class FailureKind { offline, unreachable, insecure, crashed };

// A failed page as the error page explains it.
struct PageFailure {
  FailureKind kind = FailureKind::unreachable;
  std::string host;       // of the page that failed
  std::string detail;     // the engine's own words
  std::string problem;    // insecure only: what is wrong with the certificate, in words
  std::string retry_url;  // where Try Again and the automatic retries go
};

// True for the application's own pages (the loading page, the error page).
bool is_app_page(std::string_view url);

// The failure a load error stands for. A retry goes to the URL that failed, or to `base_url` when
// that was an application or window-chrome page.
PageFailure describe_failure(const shell::LoadError& error, const Url& base_url);

// The application page that explains `failure` ("error.html?kind=…"), its values percent-encoded.
std::string error_page_for(const PageFailure& failure);

// The pause before automatic retry number `attempt` (0 first): 2, 5, 15 and 30 s, then a minute.
std::chrono::seconds retry_delay(int attempt);

// A second crash within this time shows the error page instead of reloading again.
inline constexpr std::chrono::seconds kCrashWindow{60};

// A page whose web process has not answered for this long is loaded again, once per hang. A
// shorter hang is waited out: a busy page usually comes back, and a reload would lose its state.
inline constexpr std::chrono::seconds kHangReload{30};
// Engines that never report the end of a hang repeat their report about every 5 s while it lasts:
// this long without one, the page answers again.
inline constexpr std::chrono::seconds kHangReportGap{15};
// How often the host's timer calls `hang_due` while a hang lasts.
inline constexpr std::chrono::seconds kHangCheckPeriod{1};

class Recovery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Log = std::function<void(std::string_view line)>;

  struct Step {
    enum class Do { nothing, show_error, retry, reload };
    Do what = Do::nothing;
    std::string url;  // show_error: the error page; retry: the page to load again
    friend bool operator==(const Step&, const Step&) = default;
  };

  Recovery(Log log, Clock clock = std::chrono::steady_clock::now);

  // The main frame failed to load. Starts a failure episode, or goes on with the current one. An
  // interrupted load shows and logs nothing and is retried at once (once in a row).
  Step load_failed(const shell::LoadError& error, const Url& base_url);
  // A page finished loading; a page of the provider's ends the episode.
  void page_loaded(std::string_view url);
  // The desktop's network may have changed; only its coming back starts a retry.
  Step network_changed(bool available);
  // The timer of `episode` has run out after `pause`; a retry runs only while the window is shown.
  Step retry_due(uint64_t episode, std::chrono::seconds pause, bool window_shown);
  // The user asked for the calendar again (the Refresh button, its shortcut, the tray's item). The
  // host loads it; during a failure this is a retry too, and the log says so.
  void refresh_asked();
  Step web_process_terminated(shell::ProcessEnd how, std::string_view current_url, const Url& base_url,
                              bool window_shown);
  Step window_shown();

  // The page's web process stopped answering (a first report starts a hang, a later one goes on
  // with it) or answers again (the hang is over). A hang never counts as a crash.
  Step web_process_responsiveness(shell::Responsiveness state, bool window_shown);
  // The timer of `hang` calls this every kHangCheckPeriod: a hang whose reports stopped is over; one
  // that has lasted kHangReload reloads the page, or does so when the window is next shown.
  Step hang_due(uint64_t hang, bool window_shown);

  // The current failure episode, 0 while pages load fine. Every new episode has a new number.
  uint64_t episode() const { return episode_; }
  // The current hang, 0 while the page answers. Every new hang has a new number.
  uint64_t hang() const { return hang_ ? hang_->number : 0; }

 private:
  // `trigger` says in the log why the page is tried again; an empty one logs nothing.
  Step retry(std::string reason, std::string_view trigger);
  // Ends a hang whose reports stopped more than kHangReportGap ago.
  void end_silent_hang(std::chrono::steady_clock::time_point now);
  void end_hang();
  // The reload of a hang that has lasted kHangReload, if it is due and the window shown.
  Step reload_long_hang(std::chrono::steady_clock::time_point now, bool window_shown);

  struct Hang {
    uint64_t number = 0;
    std::chrono::steady_clock::time_point started, last_report;
    bool reloaded = false;           // its one reload has been asked for
    bool reload_when_shown = false;  // it lasted kHangReload while the window was hidden
  };

  Log log_;
  Clock clock_;
  uint64_t episode_ = 0;
  uint64_t last_episode_ = 0;
  int failures_ = 0;  // failed loads in this episode
  std::optional<PageFailure> failure_;
  std::string reload_reason_;  // why the page is being loaded again, for the line when it loads
  std::optional<std::chrono::steady_clock::time_point> last_crash_;
  bool reload_when_shown_ = false;
  bool failed_since_network_retry_ = false;
  bool interrupted_ = false;  // the last failed load was interrupted
  std::optional<Hang> hang_;
  uint64_t last_hang_ = 0;
};

}  // namespace lumaro
