// A cookie as the web view lists it, in plain C++ so that the session code never sees the web
// engine's own types. Every web view backend converts its cookies to this.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumaro {

enum class CookieSameSite { strict, lax, none };

struct WebViewCookie {
  enum class Expiry { unknown, session, at };

  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  Expiry expiry = Expiry::unknown;
  int64_t expires_unix = 0;  // whole seconds, UTC; meaningful only when expiry == at
  std::optional<bool> secure;
  std::optional<bool> http_only;
  std::optional<CookieSameSite> same_site;
};

// The answer of a web view asked to add cookies: one status per cookie, in order, or one error
// when its cookie store cannot be reached at all.
using CookieStatuses = Result<std::vector<Status>>;

// The step that puts a finished cookie into the engine's store, by the name WebView2 gives it;
// the logs use it on every platform.
inline constexpr std::string_view kAddCookieStep = "AddOrUpdateCookie";

// Why one cookie was not added: the engine's step that failed, the cookie and the cause,
// "{step} {name}: {cause}".
inline std::unexpected<std::string> cookie_step_failure(std::string_view step, std::string_view name,
                                                        std::string_view cause) {
  std::string operation(step);
  operation.append(" ").append(name);
  return fail(operation, cause);
}

// The answer for a batch of which no cookie could be added, each for `cause`.
inline std::vector<Status> every_cookie_failed(const std::vector<WebViewCookie>& cookies,
                                               std::string_view cause) {
  std::vector<Status> statuses;
  for (const WebViewCookie& cookie : cookies)
    statuses.push_back(cookie_step_failure(kAddCookieStep, cookie.name, cause));
  return statuses;
}

// The changes an engine reported in its cookie stores, counted for the whole process, so that a
// worker thread can tell without asking the engine (and waking it and the UI thread) whether
// anything changed since it last looked. A backend whose engine reports changes (WebKitGTK's
// cookie manager) begins the count when it first touches a store; where the engine reports none
// (WebView2 has no cookie event) the count stays unknown, and whoever needs to know must list.
class CookieChangeCount {
 public:
  // The backend hears of every later change of a store. What happened before is not known, so
  // this counts as a change too.
  void begin_reports() {
    count_.fetch_add(1);
    reporting_.store(true);
  }
  void note_change() { count_.fetch_add(1); }
  // Grows with every reported change; nothing while no engine reports changes.
  std::optional<uint64_t> value() const {
    if (!reporting_.load()) return std::nullopt;
    return count_.load();
  }

 private:
  std::atomic<bool> reporting_{false};
  std::atomic<uint64_t> count_{0};
};

// The count of this process's engine. The web view backend reports to it from the UI thread.
inline CookieChangeCount& engine_cookie_changes() {
  static CookieChangeCount count;
  return count;
}

// The web view's cookie store as the session code sees it. The GTK backend answers on the UI
// thread while the caller waits; tests use an in-memory list.
class CookieSource {
 public:
  virtual ~CookieSource() = default;
  // All cookies the web view holds, or the engine's error text.
  virtual Result<std::vector<WebViewCookie>> list_cookies() = 0;
  // A number that grows whenever the engine reports a change of the cookies `list_cookies`
  // returns, read without asking the engine; nothing where the engine reports no changes.
  virtual std::optional<uint64_t> change_count() const { return std::nullopt; }
};

}  // namespace lumaro
