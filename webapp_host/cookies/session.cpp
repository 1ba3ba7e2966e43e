#include "webapp_host/cookies/session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "webapp_host/provider_hosts.h"
#include "webapp_host/region_host.h"

namespace lumaro {

namespace {

// The latest expiry the web engine's date type can hold, 9999-12-31T23:59:59Z. A later one would
// silently turn the cookie into a session cookie.
constexpr int64_t kLatestEngineExpiry = 253402300799;

// Clears `cookie_busy` when the scope ends, on every path.
class BusyScope {
 public:
  explicit BusyScope(CookieFile& file) : file_(file) { file_.cookie_busy.store(true); }
  ~BusyScope() { file_.cookie_busy.store(false); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  CookieFile& file_;
};

// The one-slot channel between the restore thread and its task on the UI thread. The receiver
// learns when the task is gone without an answer, instead of waiting out the limit.
struct ApplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<int>> value;
  bool abandoned = false;
};

class ApplySender {
 public:
  explicit ApplySender(std::shared_ptr<ApplySlot> slot) : slot_(std::move(slot)) {}
  ApplySender(const ApplySender&) = delete;
  ApplySender& operator=(const ApplySender&) = delete;
  ~ApplySender() { finish(std::nullopt); }

  void send(Result<int> value) { finish(std::move(value)); }

 private:
  void finish(std::optional<Result<int>> value) {
    {
      std::lock_guard lock(slot_->mutex);
      if (slot_->value || slot_->abandoned) return;
      if (value) {
        slot_->value = std::move(value);
      } else {
        slot_->abandoned = true;
      }
    }
    slot_->ready.notify_all();
  }

  std::shared_ptr<ApplySlot> slot_;
};

using LogSink = std::function<void(std::string_view)>;

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

// The answer of the UI task once every cookie has been tried. `failures` is in list order.
Result<int> apply_result(int accepted, const std::vector<std::string>& failures, const LogSink& log) {
  if (accepted > 0) {
    if (!failures.empty()) {
      log("[cookies] webview2 applied " + std::to_string(accepted) + ", " + std::to_string(failures.size()) +
          " failed (e.g. " + failures.front() + ")");
    }
    return accepted;
  }
  if (!failures.empty()) return fail(join(failures, "; "));
  return fail("no cookies to apply");
}

// The task side of the apply, on the UI thread.
void apply_on_ui(SessionWebView& webview, const std::vector<StoredCookie>& cookies, LogSink log,
                 std::shared_ptr<ApplySender> sender) {
  using Failure = std::pair<size_t, std::string>;  // list index, text
  std::vector<Failure> failures;
  std::vector<WebViewCookie> batch;
  std::vector<size_t> batch_index;
  for (size_t i = 0; i < cookies.size(); ++i) {
    const StoredCookie& cookie = cookies[i];
    if (cookie.name.empty() || cookie.domain.empty()) continue;
    if (cookie.expiration_date > kLatestEngineExpiry) {
      failures.emplace_back(i, "SetExpires " + cookie.name + ": expiry after the year 9999");
      continue;
    }
    batch.push_back(restore_cookie(cookie));
    batch_index.push_back(i);
  }

  auto finish = [log, sender](int accepted, std::vector<Failure> failures) {
    std::ranges::stable_sort(failures, {}, &Failure::first);
    std::vector<std::string> texts;
    for (Failure& failure : failures) texts.push_back(std::move(failure.second));
    sender->send(apply_result(accepted, texts, log));
  };
  if (batch.empty()) {
    finish(0, std::move(failures));
    return;
  }

  std::vector<std::string> names;
  for (const WebViewCookie& cookie : batch) names.push_back(cookie.name);
  webview.add_cookies(std::move(batch), [finish, names = std::move(names), batch_index = std::move(batch_index),
                                         failures = std::move(failures)](std::vector<Status> statuses) mutable {
    int accepted = 0;
    for (size_t k = 0; k < batch_index.size(); ++k) {
      Status status = k < statuses.size() ? statuses[k] : fail("no answer from the web view");
      if (status) {
        ++accepted;
      } else {
        failures.emplace_back(batch_index[k], "AddOrUpdateCookie " + names[k] + ": " + status.error());
      }
    }
    finish(accepted, std::move(failures));
  });
}

}  // namespace

// --- Restore at start ----------------------------------------------------------------------------

void run_cookie_restore(const SessionContext& context, std::shared_ptr<SessionWebView> webview, const Url& start_url) {
  for (int delay : restore_delays_ms) {
    context.sleep(std::chrono::milliseconds(delay));
    auto outcome = apply_stored_cookies(context, webview);
    if (!outcome) {
      context.log("[cookies] restore retry: " + outcome.error());
      continue;
    }
    if (*outcome == RestoreOutcome::restored) {
      context.log("[cookies] restored persisted Tandor cookies");
      context.sleep(kRestoreSettle);
    } else {
      context.log("[cookies] no persisted cookies");
    }
    break;
  }

  if (auto navigated = webview->navigate(start_url.text()); !navigated) {
    context.log("[cookies] navigate after restore: " + navigated.error());
  }
  SessionContext poll_context = context;
  // Without the poll the session is still saved on page loads and at exit.
  (void)context.spawn(std::string(kPollThread), [poll_context, webview] { cookie_poll(poll_context, webview); });
}

Result<RestoreOutcome> apply_stored_cookies(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview) {
  CookieFile& file = *context.cookie_file;
  auto path = file.cookie_file_path();
  if (!path) return fail(path.error());
  auto loaded = load_stored_cookies(*path);
  if (!loaded) return RestoreOutcome::nothing_stored;

  const int64_t now = context.now();
  std::vector<StoredCookie> cookies;
  cookies.reserve(loaded->size());
  for (StoredCookie& cookie : *loaded) cookies.push_back(normalize_for_restore(file.provider(), std::move(cookie), now));
  const bool has_auth = std::ranges::any_of(cookies, [](const StoredCookie& c) { return is_auth_cookie_name(c.name); });

  BusyScope busy(file);
  auto accepted = apply_to_webview2(context, webview, cookies);
  if (!accepted) return fail(accepted.error());
  // A save that finds exactly these cookies in the web view then has nothing to write.
  file.set_last_saved_fingerprint(cookie_fingerprint(cookies));

  if (has_auth) {
    auto present = auth_cookies_present(file.provider(), *webview);
    if (!present) return fail("auth check after restore", present.error());
    if (!*present) return fail("auth cookies missing in webview after restore");
  }
  context.log("[cookies] applied " + std::to_string(*accepted) + " cookies from disk");
  return RestoreOutcome::restored;
}

Result<int> apply_to_webview2(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview,
                              const std::vector<StoredCookie>& cookies) {
  auto slot = std::make_shared<ApplySlot>();
  auto sender = std::make_shared<ApplySender>(slot);
  auto posted = webview->post_to_ui([webview, cookies, log = context.log, sender]() mutable {
    apply_on_ui(*webview, cookies, std::move(log), std::move(sender));
  });
  // The task, and with it the sending end, is gone when it could not be queued.
  sender.reset();
  if (!posted) return fail("with_webview", posted.error());

  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, context.ui_wait, [&] { return slot->value || slot->abandoned; })) {
    return fail("cookie set wait", "timed out");
  }
  if (!slot->value) return fail("cookie set wait", "the UI task ended without an answer");
  return std::move(*slot->value);
}

CookieSameSite same_site_for_restore(std::string_view stored) {
  if (stored == "none" || stored == "no_restriction") return CookieSameSite::none;
  if (stored == "strict") return CookieSameSite::strict;
  return CookieSameSite::lax;
}

WebViewCookie restore_cookie(const StoredCookie& cookie) {
  WebViewCookie result;
  result.name = cookie.name;
  result.value = cookie.value;
  result.domain = cookie.domain;
  result.path = cookie.path;
  result.expiry = WebViewCookie::Expiry::at;
  result.expires_unix = cookie.expiration_date;
  result.secure = cookie.secure;
  result.http_only = cookie.http_only;
  result.same_site = same_site_for_restore(cookie.same_site);
  return result;
}

Result<bool> auth_cookies_present(const Provider& provider, CookieSource& webview) {
  auto listed = webview.list_cookies();
  if (!listed) return fail("cookies()", listed.error());
  // Only the name of a converted cookie matters here, so its expiry date needs no clock.
  return std::ranges::any_of(*listed, [&](const WebViewCookie& cookie) {
    auto stored = from_webview_cookie(provider, cookie, 0);
    return stored && is_auth_cookie_name(stored->name);
  });
}

// --- Saves and redirects while running -----------------------------------------------------------

void save_on_auth(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview) {
  CookieFile& file = *context.cookie_file;
  auto present = auth_cookies_present(file.provider(), *webview);
  if (!present) {
    context.log("[cookies] save on auth: " + present.error());
    return;
  }
  if (!*present) return;
  if (auto saved = file.persist_session_cookies(*webview); !saved) {
    context.log("[cookies] save on auth: " + saved.error());
  }
}

void post_sign_in_redirect(const SessionContext& context, const Url& base_url) {
  context.sleep(kSignInRedirectDelay);
  std::shared_ptr<SessionWebView> webview = context.main_web_view();
  if (!webview) return;
  auto present = auth_cookies_present(context.cookie_file->provider(), *webview);
  if (present && *present) (void)webview->navigate(base_url.text());
}

void auth_window_redirect(const SessionContext& context, const std::string& url) {
  std::shared_ptr<SessionWebView> webview = context.main_web_view();
  if (!webview) return;
  if (auto navigated = webview->navigate(url); !navigated) {
    context.log("[cookies] navigate auth window: " + navigated.error());
  }
}

void cookie_poll(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview) {
  CookieFile& file = *context.cookie_file;
  for (;;) {
    context.sleep(kPollInterval);
    if (context.quit->is_set()) return;
    if (file.cookie_busy.load()) continue;
    if (auto saved = file.persist_session_cookies(*webview); !saved) context.log("[cookies] poll: " + saved.error());
  }
}

void persist_now(const SessionContext& context) {
  std::shared_ptr<SessionWebView> webview = context.main_web_view();
  if (!webview) return;
  if (auto saved = context.cookie_file->persist_session_cookies(*webview); !saved) {
    context.log("[cookies] persist: " + saved.error());
  }
}

// --- Exit ----------------------------------------------------------------------------------------

ExitVerdict decide_exit_request(const SessionContext& context, ExitSequence& sequence) {
  if (context.quit->is_set()) return ExitVerdict::proceed;
  if (sequence.started.exchange(true)) return ExitVerdict::proceed;
  SessionContext exit_context = context;
  // When the thread cannot start, this exit stays refused and the next request goes through.
  (void)context.spawn(std::string(kExitPersistThread), [exit_context] {
    exit_context.quit->exchange(true);
    persist_now(exit_context);
    exit_context.request_exit(0);
  });
  return ExitVerdict::refuse;
}

// --- Sign-out ------------------------------------------------------------------------------------

Status sign_out_core(const SessionContext& context, SessionWebView& webview) {
  CookieFile& file = *context.cookie_file;
  BusyScope busy(file);
  // A save that passed its busy test just before this point lists and writes under the same lock,
  // so it finishes before the reset or sees the signed-out web view after it.
  auto session = file.lock_session();
  if (auto listed = webview.list_cookies()) {
    for (const WebViewCookie& cookie : *listed) {
      if (!cookie.domain || !is_provider_domain(file.provider(), *cookie.domain)) continue;
      if (auto deleted = webview.delete_cookie(cookie); !deleted) {
        context.log("[cookies] delete failed: " + deleted.error());
      }
    }
  }
  if (auto cleared = webview.clear_browsing_data(); !cleared) {
    context.log("[cookies] clear browsing data: " + cleared.error());
  }
  return file.write_empty_cookie_file_locked();
}

void sign_out_session(const SessionContext& context, const Url& base_url) {
  std::shared_ptr<SessionWebView> webview = context.main_web_view();
  if (!webview) return;
  if (auto reset = sign_out_core(context, *webview); !reset) context.log("[cookies] sign out: " + reset.error());
  clear_host_preference(context.tray_state.get());
  context.sleep(kSignOutSettle);
  if (auto navigated = webview->navigate(base_url.text()); !navigated) {
    context.log("[cookies] navigate after sign out: " + navigated.error());
  }
  context.show_main_window();
}

// --- When the web view's callbacks start the routines --------------------------------------------

bool should_save_on_page_load(const Provider& provider, shell::PageLoadEvent event, std::string_view url) {
  if (event != shell::PageLoadEvent::finished) return false;
  auto parsed = Url::parse(url);
  return parsed && is_provider_domain(provider, parsed->host());
}

bool should_redirect_after_sign_in(const Provider& provider, std::string_view url, const Url& base_url) {
  auto parsed = Url::parse(url);
  return parsed && lands_on_calendar_root(provider, *parsed, base_url);
}

bool is_auth_popup(const Provider& provider, std::string_view url) {
  auto parsed = Url::parse(url);
  return parsed && (is_provider_domain(provider, parsed->host()) || is_sign_in_host(provider, *parsed));
}

}  // namespace lumaro
