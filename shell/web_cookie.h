// A cookie as the web view lists it, in plain C++ so that the session code never sees the web
// engine's own types. Every web view backend converts its cookies to this.
#pragma once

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

// The web view's cookie store as the session code sees it. The GTK backend answers on the UI
// thread while the caller waits; tests use an in-memory list.
class CookieSource {
 public:
  virtual ~CookieSource() = default;
  // All cookies the web view holds, or the engine's error text.
  virtual Result<std::vector<WebViewCookie>> list_cookies() = 0;
};

}  // namespace lumaro
