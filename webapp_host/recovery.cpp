#include "webapp_host/recovery.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "webapp_host/chrome_action.h"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::seconds, 5> kRetryDelays = {2s, 5s, 15s, 30s, 60s};

std::string certificate_problem(const std::vector<shell::LoadError::Certificate>& problems) {
  using C = shell::LoadError::Certificate;
  // The first problem is the one a person can act on most directly.
  switch (problems.empty() ? C::other : problems.front()) {
    case C::unknown_authority:
      return "the certificate is not from a trusted authority";
    case C::wrong_name:
      return "the certificate is for another site";
    case C::not_yet_valid:
      return "the certificate is not valid yet";
    case C::expired:
      return "the certificate has expired";
    case C::revoked:
      return "the certificate has been revoked";
    case C::insecure:
      return "the certificate uses an insecure algorithm";
    case C::other:
      break;
  }
  return "the certificate is not valid";
}

std::string percent_encode(std::string_view text) {
  std::unique_ptr<char, decltype(&curl_free)> encoded(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  return encoded ? std::string(encoded.get()) : std::string();
}

// Engine texts rarely hold an address, but when they do, its query and fragment (which may carry
// a token) stay out of the log.
std::string without_queries(std::string_view text) {
  std::string out(text);
  for (size_t from = out.find("://"); from != std::string::npos; from = out.find("://", from + 3)) {
    const size_t end = std::min(out.find_first_of(" \t\"'", from), out.size());
    const size_t query = out.find_first_of("?#", from);
    if (query < end) out.erase(query, end - query);
  }
  return out;
}

std::string host_of(std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed ? parsed->host() : std::string();
}

}  // namespace

bool is_app_page(std::string_view url) { return url.starts_with(shell::kAppPageOrigin); }

PageFailure describe_failure(const shell::LoadError& error, const Url& base_url) {
  using K = shell::LoadError::Kind;
  PageFailure failure;
  switch (error.kind) {
    case K::name_resolution:
    case K::network_unreachable:
      failure.kind = FailureKind::offline;
      break;
    case K::tls:
      failure.kind = FailureKind::insecure;
      break;
    case K::connection:
    case K::timeout:
    case K::interrupted:
    case K::other:
      failure.kind = FailureKind::unreachable;
      break;
  }
  if (failure.kind == FailureKind::insecure) failure.problem = certificate_problem(error.certificate);
  failure.detail = without_queries(error.detail);
  auto url = Url::parse(error.url);
  const bool own_page = is_app_page(error.url) || !url || parse_chrome_action(*url).has_value();
  failure.retry_url = own_page ? base_url.text() : error.url;
  failure.host = url && !own_page ? url->host() : base_url.host();
  return failure;
}

std::string error_page_for(const PageFailure& failure) {
  static constexpr const char* kKinds[] = {"offline", "unreachable", "insecure", "crashed"};
  std::string page = "error.html?kind=";
  page += kKinds[static_cast<int>(failure.kind)];
  page += "&host=" + percent_encode(failure.host);
  if (!failure.problem.empty()) page += "&problem=" + percent_encode(failure.problem);
  if (!failure.detail.empty()) page += "&detail=" + percent_encode(failure.detail);
  page += "&retry=" + percent_encode(failure.retry_url);
  return page;
}

std::chrono::seconds retry_delay(int attempt) {
  if (attempt < 0) attempt = 0;
  return kRetryDelays[std::min<size_t>(static_cast<size_t>(attempt), kRetryDelays.size() - 1)];
}

Recovery::Recovery(Log log, Clock clock) : log_(std::move(log)), clock_(std::move(clock)) {}

Recovery::Step Recovery::load_failed(const shell::LoadError& error, const Url& base_url) {
  PageFailure failure = describe_failure(error, base_url);
  if (error.kind == shell::LoadError::Kind::interrupted) {
    // Nothing to explain yet: the page in view stays, and one retry at once finds the cause. A
    // second interruption in a row waits for the episode's timer, so they cannot chase each other.
    if (episode_ == 0) {
      episode_ = ++last_episode_;
      failures_ = 0;
      failure_ = std::move(failure);
    }
    if (std::exchange(interrupted_, true)) return {};
    return retry(reload_reason_.empty() ? "an interrupted load of " + failure_->host : reload_reason_, {});
  }
  interrupted_ = false;
  std::string cause = failure.kind == FailureKind::insecure ? failure.problem : failure.detail;
  if (cause.empty()) cause = "unknown error";
  log_("[lumaro] load failed: " + failure.host + ": " + cause);
  if (episode_ == 0) {
    episode_ = ++last_episode_;
    failures_ = 0;
  }
  ++failures_;
  failed_since_network_retry_ = true;
  failure_ = std::move(failure);
  return {Step::Do::show_error, error_page_for(*failure_)};
}

void Recovery::page_loaded(std::string_view url) {
  if (is_app_page(url)) return;
  interrupted_ = false;
  if (!reload_reason_.empty()) log_("[lumaro] reloaded after " + reload_reason_);
  reload_reason_.clear();
  episode_ = 0;
  failure_.reset();
}

Recovery::Step Recovery::retry(std::string reason, std::string_view trigger) {
  if (!trigger.empty()) log_("[lumaro] retry " + std::string(trigger));
  reload_reason_ = std::move(reason);
  return {Step::Do::retry, failure_->retry_url};
}

Recovery::Step Recovery::network_changed(bool available) {
  // A monitor reports an available network on every route change, and a busy program may get a
  // short loss and the return folded into one such report. So any report of an available network
  // retries, but only when a load has failed since the last retry it caused: a network that keeps
  // changing cannot make the program retry faster than its loads fail.
  if (!available || !failed_since_network_retry_ || episode_ == 0 || !failure_ ||
      failure_->kind == FailureKind::crashed) {
    return {};
  }
  failed_since_network_retry_ = false;
  return retry(
      "the network came back (" + std::to_string(failures_) + " failed loads of " + failure_->host + ")",
      "as the network came back");
}

Recovery::Step Recovery::retry_due(uint64_t episode, std::chrono::seconds pause, bool window_shown) {
  if (episode == 0 || episode != episode_ || !failure_ || !window_shown) return {};
  if (failure_->kind == FailureKind::crashed) return {};
  return retry(std::to_string(failures_) + " failed loads of " + failure_->host,
               "after a pause of " + std::to_string(pause.count()) + " s");
}

void Recovery::refresh_asked() {
  if (episode_ != 0 && failure_) log_("[lumaro] retry on refresh");
}

Recovery::Step Recovery::web_process_terminated(shell::ProcessEnd how, std::string_view current_url,
                                                const Url& base_url, bool window_shown) {
  static constexpr const char* kHow[] = {"crashed", "ran out of memory", "ended"};
  log_(std::string("[lumaro] web process terminated: ") + kHow[static_cast<int>(how)]);
  const auto now = clock_();
  const bool again = last_crash_ && now - *last_crash_ < kCrashWindow;
  last_crash_ = now;
  if (again) {
    reload_when_shown_ = false;
    PageFailure failure;
    failure.kind = FailureKind::crashed;
    failure.host = base_url.host();
    failure.detail =
        std::string("The web process ") + kHow[static_cast<int>(how)] + " twice within a minute.";
    const bool own_page = current_url.empty() || is_app_page(current_url);
    failure.retry_url = own_page ? base_url.text() : std::string(current_url);
    if (!own_page) failure.host = host_of(current_url);
    failure_ = std::move(failure);
    if (episode_ == 0) episode_ = ++last_episode_;
    failures_ = 0;
    // The user decides when to try again: an automatic retry could crash it a third time.
    return {Step::Do::show_error, error_page_for(*failure_)};
  }
  reload_reason_ = "the web process terminated";
  // The process that did not answer is gone; its successor starts afresh.
  hang_.reset();
  if (!window_shown) {
    reload_when_shown_ = true;
    return {};
  }
  return {Step::Do::reload, {}};
}

Recovery::Step Recovery::window_shown() {
  const auto now = clock_();
  end_silent_hang(now);
  const bool hang_reload = hang_ && hang_->reload_when_shown && !hang_->reloaded;
  if (!reload_when_shown_ && !hang_reload) return {};
  if (hang_reload) {
    if (!reload_when_shown_) return reload_long_hang(now, true);
    hang_->reloaded = true;  // the crash's reload is this hang's as well
  }
  reload_when_shown_ = false;
  return {Step::Do::reload, {}};
}

Recovery::Step Recovery::web_process_responsiveness(shell::Responsiveness state, bool window_shown) {
  const auto now = clock_();
  end_silent_hang(now);
  if (state == shell::Responsiveness::responsive) {
    if (hang_) end_hang();
    return {};
  }
  if (!hang_) {
    hang_ = Hang{++last_hang_, now, now};
    log_("[lumaro] the page is not responding; waiting");
  }
  hang_->last_report = now;
  return reload_long_hang(now, window_shown);
}

Recovery::Step Recovery::hang_due(uint64_t hang, bool window_shown) {
  if (!hang_ || hang_->number != hang) return {};
  const auto now = clock_();
  end_silent_hang(now);
  if (!hang_) return {};
  return reload_long_hang(now, window_shown);
}

void Recovery::end_silent_hang(std::chrono::steady_clock::time_point now) {
  if (hang_ && now - hang_->last_report > kHangReportGap) end_hang();
}

void Recovery::end_hang() {
  log_("[lumaro] the page responds again");
  hang_.reset();
}

Recovery::Step Recovery::reload_long_hang(std::chrono::steady_clock::time_point now, bool window_shown) {
  if (hang_->reloaded || now - hang_->started < kHangReload) return {};
  if (!window_shown) {
    // Nobody waits for a hidden page: it is reloaded when it is shown, if it still hangs then.
    hang_->reload_when_shown = true;
    return {};
  }
  hang_->reloaded = true;
  log_("[lumaro] the page did not respond for " + std::to_string(kHangReload.count()) + " s; reloading");
  reload_reason_ = "the page did not respond";
  return {Step::Do::reload, {}};
}

}  // namespace lumaro
