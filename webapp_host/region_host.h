// The provider's two regional web hosts (global and China-mainland): which one the user last used,
// kept as "lumaroHost" in settings.json, and the base URL, the calendar page on that host.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "tray_base/tray_state.h"
#include "webapp_host/provider.h"

namespace lumaro {

inline constexpr std::string_view kHostPreferenceKey = "lumaroHost";

// The canonical ("www.") form of a regional web host, from the service domain or its www form
// (leading dots and ASCII case ignored). Any other host, including other subdomains, gives nothing.
std::optional<std::string> canonical_region_host(const Provider& provider, std::string_view host);

// The calendar address on the preferred regional host, shared by the web view callbacks and the
// worker threads. The lock is held only to copy or replace the value.
class BaseUrl {
 public:
  explicit BaseUrl(Url initial) : url_(std::move(initial)) {}
  BaseUrl(const BaseUrl&) = delete;
  BaseUrl& operator=(const BaseUrl&) = delete;

  Url get() const;
  void set(Url url);
  // Puts the URL on `host` unless its host is already exactly that text; path, query and fragment
  // stay. Returns whether the value changed (a host the URL cannot take changes nothing).
  bool move_to_host(std::string_view host);

 private:
  mutable std::mutex mutex_;
  Url url_;
};

// The initial base URL: the region of the stored session (`cookie_hint`, a web host) first, then
// the stored preference, then `start` itself. A chosen host is also stored as the preference, so a
// preference kept in a non-canonical form is rewritten once. `state` may be null.
Url choose_start_url(const Provider& provider, TrayBaseState* state, const Url& start,
                     std::optional<std::string> cookie_hint);

// Stores the canonical form of `host` as the preference when it is a regional host and differs
// from what is stored; writes settings.json only then. Failures are logged.
void save_host_preference(TrayBaseState* state, const Provider& provider, std::string_view host);

// Removes the preference (sign-out) and writes settings.json if there was one.
void clear_host_preference(TrayBaseState* state);

// Follows the user to the regional host `host`: stores the preference and moves the base URL to
// that host. Hosts that are not regional web hosts change nothing.
void switch_region_host(TrayBaseState* state, const Provider& provider, BaseUrl& base_url,
                        std::string_view host);

}  // namespace lumaro
