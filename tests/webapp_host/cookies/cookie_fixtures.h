// Cookies for the session tests: a fixed "now", and a stored provider cookie with everything set
// the way a signed-in session has it.
#pragma once

#include <cstdint>
#include <string>

#include "base/url.h"
#include "webapp_host/cookies/cookie_file.h"

namespace lumaro::testing {

inline constexpr int64_t kNow = 1700000000;
inline constexpr int64_t kLater = kNow + kSessionCookieLifetimeSeconds;  // a session cookie's expiry
inline constexpr int64_t kFuture = 1800000000;

inline StoredCookie stored(std::string name, std::string value, std::string domain = ".tandor.com") {
  StoredCookie c;
  c.url = "https://" + std::string(strip_leading_dots(domain)) + "/";
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  c.secure = true;
  c.http_only = true;
  c.expiration_date = kFuture;
  c.same_site = "lax";
  return c;
}

}  // namespace lumaro::testing
