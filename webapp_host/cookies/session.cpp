#include "webapp_host/cookies/session.h"

#include <algorithm>
#include <utility>

#include "base/one_shot.h"
#include "base/text.h"
#include "webapp_host/provider_hosts.h"
#include "webapp_host/region_host.h"

namespace lumaro {

namespace {

// The latest expiry the web engine's date type can hold, 9999-12-31T23:59:59Z. A later one would
// silently turn the cookie into a session cookie.
constexpr int64_t kLatestEngineExpiry = 253402300799;

using LogSink = std::function<void(std::string_view)>;
using ApplyAnswer = OneShot<Result<int>>::Sender;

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

// The cookies handed to the web view, and the failures already known before it is asked: a cookie
// the engine cannot date is reported as its setter would report it.
struct ApplyBatch {
  using Failure = std::pair<size_t, std::string>;  // list index, text
  std::vector<WebViewCookie> cookies;
  std::vector<size_t> index;  // list index of each cookie
  std::vector<Failure> failures;
};

ApplyBatch make_apply_batch(const std::vector<StoredCookie>& cookies) {
  ApplyBatch batch;
  for (size_t i = 0; i < cookies.size(); ++i) {
    const StoredCookie& cookie = cookies[i];
    if (cookie.name.empty() || cookie.domain.empty()) continue;
    if (cookie.expiration_date > kLatestEngineExpiry) {
      batch.failures.emplace_back(
          i, cookie_step_failure("SetExpires", cookie.name, "expiry after the year 9999").error());
      continue;
    }
    batch.cookies.push_back(restore_cookie(cookie));
    batch.index.push_back(i);
  }
  return batch;
}

// The answer, once the engine has answered for every cookie of the batch (on the UI thread). A
// store that cannot be reached is the answer of the whole attempt.
void answer_apply(const std::vector<std::string>& names, ApplyBatch batch, const CookieStatuses& statuses,
                  const LogSink& log, const ApplyAnswer& answer) {
  if (!statuses) return answer.send(fail(statuses.error()));
  int accepted = 0;
  for (size_t k = 0; k < batch.index.size(); ++k) {
    Status status = k < statuses->size()
                        ? (*statuses)[k]
                        : cookie_step_failure(kAddCookieStep, names[k], "no answer from the web view");
    if (status) {
      ++accepted;
    } else {
      batch.failures.emplace_back(batch.index[k], status.error());
    }
  }
  std::ranges::stable_sort(batch.failures, {}, &ApplyBatch::Failure::first);
  std::vector<std::string> texts;
  for (auto& failure : batch.failures) texts.push_back(std::move(failure.second));
  answer.send(apply_result(accepted, texts, log));
}

}  // namespace

// --- Restore at start ----------------------------------------------------------------------------

void run_cookie_restore(const SessionContext& context, std::shared_ptr<SessionWebView> webview,
                        const Url& start_url) {
  if (!restore_stored_session(context, webview, start_url)) return;
  SessionContext poll_context = context;
  // Without the poll the session is still saved on page loads and at exit.
  (void)context.spawn(std::string(kPollThread),
                      [poll_context, webview] { cookie_poll(poll_context, webview); });
}

bool restore_stored_session(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview,
                            const Url& start_url) {
  // Every wait here is for what it waits for, not for a fixed time, as the user sees nothing but
  // the loading page until the navigation. The first attempt goes at once: the shell holds cookies
  // for a web view that cannot take them yet, so the add's own answer is the wait for the view. An
  // attempt that restored has the engine's answer for every cookie and, when a sign-in cookie is
  // stored, has found it in a fresh listing of the engine's store (on WebView2, whose adding has no
  // answer of its own, that listing is the confirmation), so the navigation can follow at once and
  // carries the session. Only a failure waits, on the growing schedule, before trying again.
  if (context.stop.stop_requested()) return false;
  for (size_t retry = 0;; ++retry) {
    auto outcome = apply_stored_cookies(context, webview);
    if (outcome) {
      context.log(*outcome == RestoreOutcome::restored ? "[cookies] restored persisted Tandor cookies"
                                                       : "[cookies] no persisted cookies");
      break;
    }
    context.log("[cookies] restore retry: " + outcome.error());
    // After the last retry the calendar loads without the session.
    if (retry == restore_retry_delays_ms.size()) break;
    if (!context.sleep(std::chrono::milliseconds(restore_retry_delays_ms[retry]))) return false;
  }

  if (auto navigated = webview->navigate(start_url.text()); !navigated) {
    context.log("[cookies] navigate after restore: " + navigated.error());
  }
  return true;
}

Result<RestoreOutcome> apply_stored_cookies(const SessionContext& context,
                                            const std::shared_ptr<SessionWebView>& webview) {
  CookieFile& file = *context.cookie_file;
  CookieFile::BusyScope busy(file);
  // The attempt reads the file and fills the web view under the session lock, so that it runs
  // wholly before a sign-out, whose deletions then take its cookies too, or wholly after it, when
  // the file holds "[]". Read before a sign-out and applied after it, the old session would come
  // back, and the next save would write it to the file again.
  auto session = file.lock_session();
  const std::filesystem::path path = LUMARO_TRY(file.cookie_file_path());
  auto loaded = load_stored_cookies(path);
  if (!loaded) return RestoreOutcome::nothing_stored;

  const int64_t now = context.now();
  std::vector<StoredCookie> cookies;
  cookies.reserve(loaded->size());
  for (StoredCookie& cookie : *loaded)
    cookies.push_back(normalize_for_restore(file.provider(), std::move(cookie), now));
  const bool has_auth =
      std::ranges::any_of(cookies, [](const StoredCookie& c) { return is_auth_cookie_name(c.name); });

  const int accepted = LUMARO_TRY(apply_to_web_view(context, webview, cookies));
  // A save that finds exactly these cookies in the web view then has nothing to write.
  file.set_last_saved_fingerprint(cookie_fingerprint(cookies));

  if (has_auth) {
    const bool present =
        LUMARO_TRY_WITH(auth_cookies_present(file.provider(), *webview), "auth check after restore");
    if (!present) return fail("auth cookies missing in webview after restore");
  }
  context.log("[cookies] applied " + std::to_string(accepted) + " cookies from disk");
  return RestoreOutcome::restored;
}

Result<int> apply_to_web_view(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview,
                              const std::vector<StoredCookie>& cookies) {
  ApplyBatch batch = make_apply_batch(cookies);
  std::vector<std::string> names;
  for (const WebViewCookie& cookie : batch.cookies) names.push_back(cookie.name);
  std::vector<WebViewCookie> handed = batch.cookies;

  OneShot<Result<int>> answer;
  auto posted = webview->post_add_cookies(
      std::move(handed),
      [names = std::move(names), batch = std::move(batch), log = context.log, sender = answer.sender()](
          CookieStatuses statuses) mutable { answer_apply(names, std::move(batch), statuses, log, sender); });
  if (!posted) return fail("with_webview", posted.error());

  std::stop_callback end_of_loop(context.stop, [answer] { answer.abandon(); });
  auto received = answer.receive_for(context.ui_wait);
  if (!received) {
    return fail("cookie set wait", received.error() == ReceiveError::timed_out
                                       ? "timed out"
                                       : "the UI task ended without an answer");
  }
  return std::move(*received);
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
  const std::vector<WebViewCookie> listed = LUMARO_TRY_WITH(webview.list_cookies(), "cookies()");
  // Only the name of a converted cookie matters here, so its expiry date needs no clock.
  return std::ranges::any_of(listed, [&](const WebViewCookie& cookie) {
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
  if (!context.sleep(kSignInRedirectDelay)) return;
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
  // A failure that lasts (a web view that cannot start fails every tick) is logged once, and again
  // only after a save went through or the failure changed.
  std::string last_error;
  int quiet_ticks = 0;  // ticks skipped in a row because the engine reported no change
  while (context.sleep(kPollInterval)) {
    if (context.quit->quitting()) return;
    // An update install saved the session before it began; if it fails, the poll goes on.
    if (context.quit->is_set()) continue;
    if (file.cookie_busy()) continue;
    // Where the engine reports changes, a tick that follows none costs no listing: that is a
    // round trip through the UI thread to the network process, every five seconds, while hidden.
    // Now and then it lists all the same, so that a report the engine failed to send (an engine
    // process started anew without its observers, say) delays a save, and does not lose it.
    if (file.unchanged_since_save(*webview) && ++quiet_ticks < kPollListAtLeastEvery) continue;
    quiet_ticks = 0;
    auto saved = file.persist_session_cookies(*webview);
    if (saved) {
      last_error.clear();
    } else if (saved.error() != last_error) {
      last_error = saved.error();
      context.log("[cookies] poll: " + last_error);
    }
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

ExitVerdict decide_exit_request(const SessionContext& context, ExitPersistOnce& sequence) {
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
  CookieFile::BusyScope busy(file);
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
  Status reset = file.write_empty_cookie_file(session);
  // A save cut short, in this run or an earlier one, may have left the session in a temporary file
  // beside the emptied one. When the reset failed, its own line already tells that the sign-out
  // did not complete.
  if (auto removed = file.remove_temporaries(KeepTemporaries::none); !removed && reset) {
    context.log("[cookies] remove temporaries: " + removed.error());
  }
  return reset;
}

void sign_out_session(const SessionContext& context, const Url& base_url) {
  std::shared_ptr<SessionWebView> webview = context.main_web_view();
  if (!webview) return;
  if (auto reset = sign_out_core(context, *webview); !reset)
    context.log("[cookies] sign out: " + reset.error());
  clear_host_preference(context.tray_state.get());
  if (!context.sleep(kSignOutSettle)) return;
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
