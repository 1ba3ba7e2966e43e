// The session routines around cookies.json: the restore at start, the saves after sign-in, every
// five seconds and at exit, keeping sign-in pop-ups in the main web view, and the tray's sign-out.
// Each routine is the body of a worker thread and reaches the web view, the clock and the rest of
// the application only through a `SessionContext`, so that all of it runs against in-memory fakes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/url.h"
#include "shell/shell.h"
#include "shell/web_cookie.h"
#include "tray_base/tray_state.h"
#include "webapp_host/cookies/cookie_file.h"
#include "webapp_host/provider.h"

namespace lumaro {

// The main web view as the session routines use it, from worker threads. Every method except
// `post_add_cookies` waits for the UI thread's answer; none may be called on the UI thread.
class SessionWebView : public CookieSource {
 public:
  // Required here, so that a view that wraps another cannot drop the engine's reports by accident:
  // the poll would then list every tick.
  std::optional<uint64_t> change_count() const override = 0;
  virtual Status navigate(const std::string& url) = 0;
  virtual Status delete_cookie(const WebViewCookie& cookie) = 0;
  // The web view's own clear-all: cookies, storage and caches of every site.
  virtual Status clear_browsing_data() = 0;

  // Queues the adding of `cookies` on the UI thread and returns at once; the error says why it
  // could not be queued. There each cookie goes into the engine's store, replacing one with the
  // same name, domain and path, and `done` receives the answer of shell::Window::add_cookies once
  // the engine has answered for all of them. `done` is dropped uncalled only if the task or the
  // engine goes away.
  virtual Status post_add_cookies(std::vector<WebViewCookie> cookies,
                                  std::function<void(CookieStatuses)> done) = 0;
};

// Everything the routines need from the rest of the application. Copied into every thread they
// start, so it holds only shared handles and callables that may be used from any thread.
struct SessionContext {
  std::shared_ptr<CookieFile> cookie_file;
  std::shared_ptr<QuitFlag> quit;
  // The tray state holding the regional host preference; null when there is none.
  std::shared_ptr<TrayBaseState> tray_state;
  // The main window's web view, or null when the main window does not exist. Worker threads.
  std::function<std::shared_ptr<SessionWebView>()> main_web_view;
  // Shows and focuses the main window (posted to the UI thread).
  std::function<void()> show_main_window;
  // Asks the application to end with an exit code; the exit handlers see the request.
  std::function<void(int code)> request_exit;
  // Starts a named, detached worker thread and returns the error when it cannot; the routines
  // decide what a failed start means, so this must not end the program itself.
  std::function<Status(const std::string& name, std::function<void()> work)> spawn;

  // Waits, or less when the application shuts down meanwhile; false then, and the routine ends.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Stops when the application shuts down: a wait for the UI thread ends then.
  std::stop_token stop;
  std::function<int64_t()> now = system_unix_now;  // Unix seconds
  std::function<void(std::string_view line)> log = log_line;
  // How long the restore waits for the UI thread to apply the stored cookies.
  std::chrono::milliseconds ui_wait = shell::kUiAnswerLimit;
};

// Names of the threads the session starts.
inline constexpr std::string_view kRestoreThread = "cookie-restore";
inline constexpr std::string_view kPollThread = "cookie-poll";
inline constexpr std::string_view kSaveOnAuthThread = "save-on-auth";
inline constexpr std::string_view kSignInRedirectThread = "sign-in-redirect";
inline constexpr std::string_view kAuthWindowThread = "auth-window";
inline constexpr std::string_view kSignOutThread = "sign-out";
inline constexpr std::string_view kExitPersistThread = "exit-persist";

// --- Restore at start ----------------------------------------------------------------------------

// The waits before the nine retries that may follow a failed first attempt, in milliseconds. The
// first attempt waits for nothing but the web view itself.
inline constexpr std::array<int, 9> restore_retry_delays_ms = {100,  200,  400,  800,  1600,
                                                               3200, 5000, 8000, 12000};

enum class RestoreOutcome { restored, nothing_stored };

// The restore thread: applies the stored cookies (a first attempt at once, then up to nine retries),
// then makes the web view's first navigation, to `start_url`, as soon as the engine has confirmed
// them, and starts the cookie poll.
void run_cookie_restore(const SessionContext& context, std::shared_ptr<SessionWebView> webview,
                        const Url& start_url);

// The same without the poll, for a web view that was made anew while the program runs (its engine
// ended): the poll of the first restore goes on and finds the new view. False when the
// application ended meanwhile, and nothing was navigated.
bool restore_stored_session(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview,
                            const Url& start_url);

// One attempt: loads cookies.json, applies it and, when it holds a sign-in cookie, checks that the
// web view has one afterwards, all under the session lock (so on a worker thread only, and never
// inside a sign-out). Error texts are those the restore logs as retries.
Result<RestoreOutcome> apply_stored_cookies(const SessionContext& context,
                                            const std::shared_ptr<SessionWebView>& webview);

// Applies `cookies` as one task on the UI thread and waits at most `context.ui_wait` for it.
// Returns how many the web view accepted (at least one), or an error text.
Result<int> apply_to_web_view(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview,
                              const std::vector<StoredCookie>& cookies);

// The same-site mode a stored "sameSite" text is restored with: "none" and "no_restriction" give
// none, "strict" strict, anything else lax (exact, case-sensitive).
CookieSameSite same_site_for_restore(std::string_view stored);

// The cookie handed to the web view for a stored one: expiry, Secure and HttpOnly as stored.
WebViewCookie restore_cookie(const StoredCookie& cookie);

// True when the web view holds a provider cookie with a sign-in name. Error: "cookies(): {cause}".
Result<bool> auth_cookies_present(const Provider& provider, CookieSource& webview);

// --- Saves and redirects while running -----------------------------------------------------------

inline constexpr std::chrono::milliseconds kPollInterval{5000};
// The poll lists at least every so many ticks (five minutes), reported changes or not.
inline constexpr int kPollListAtLeastEvery = 60;
inline constexpr std::chrono::milliseconds kSignInRedirectDelay{200};
inline constexpr std::chrono::milliseconds kSignOutSettle{50};

// After a provider page finished loading: saves the cookies when the user is signed in.
void save_on_auth(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview);

// After the view landed on a regional host's bare root: returns to `base_url` when signed in.
void post_sign_in_redirect(const SessionContext& context, const Url& base_url);

// Loads a sign-in pop-up's address in the main web view instead of a new window.
void auth_window_redirect(const SessionContext& context, const std::string& url);

// Saves every five seconds until the application quits or shuts down; skips while a restore or
// sign-out runs, and, where the engine reports cookie changes, while it reported none since the
// last save that listed (for at most kPollListAtLeastEvery ticks in a row).
void cookie_poll(const SessionContext& context, const std::shared_ptr<SessionWebView>& webview);

// Saves the main web view's cookies; logs a failure. The before-quit hook and the exit sequence.
void persist_now(const SessionContext& context);

// --- Exit ----------------------------------------------------------------------------------------

// Records, once per process, that the exit-persist sequence has started.
struct ExitPersistOnce {
  std::atomic<bool> started{false};
};

enum class ExitVerdict { proceed, refuse };

// An exit request. The first one while the application is not quitting is refused and replaced by
// the "exit-persist" thread, which sets the quit flag, saves the cookies and exits with code 0; that
// exit, and every later request, proceeds.
ExitVerdict decide_exit_request(const SessionContext& context, ExitPersistOnce& sequence);

// --- Sign-out ------------------------------------------------------------------------------------

// The tray's sign-out: deletes the provider's cookies, clears the browsing data, empties
// cookies.json and removes its temporary files, forgets the regional host preference, loads `base_url` and
// shows the window. Without a main window it does nothing at all.
void sign_out_session(const SessionContext& context, const Url& base_url);

// Deletes the provider's cookies and all browsing data, writes "[]" and removes every temporary
// file of cookies.json, while no save can run. Error: that of the file reset.
Status sign_out_core(const SessionContext& context, SessionWebView& webview);

// --- When the web view's callbacks start the routines --------------------------------------------
// The callbacks test for window-chrome actions first; these conditions apply to everything else.

// A provider page finished loading: follow its regional host, then start `save_on_auth`.
bool should_save_on_page_load(const Provider& provider, shell::PageLoadEvent event, std::string_view url);

// A navigation lands on a regional host's bare root while the base URL is a calendar page: start
// `post_sign_in_redirect` with that base URL (read after the region switch) and allow it.
bool should_redirect_after_sign_in(const Provider& provider, std::string_view url, const Url& base_url);

// A new-window request for a provider or sign-in page: start `auth_window_redirect`.
bool is_auth_popup(const Provider& provider, std::string_view url);

}  // namespace lumaro
