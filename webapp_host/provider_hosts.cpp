#include "webapp_host/provider_hosts.h"

#include <algorithm>
#include <string_view>

#include "webapp_host/region_host.h"

namespace lumaro {

namespace {

bool is_bare_path(std::string_view path) { return path.find_first_not_of('/') == std::string_view::npos; }

}  // namespace

bool is_sign_in_host(const Provider& provider, const Url& url) {
  const std::string host = ascii_lower(strip_leading_dots(url.host()));
  if (host.empty()) return false;
  return std::ranges::find(provider.sign_in_hosts, host) != provider.sign_in_hosts.end();
}

bool lands_on_calendar_root(const Provider& provider, const Url& target, const Url& base) {
  return canonical_region_host(provider, base.host()).has_value() && !is_bare_path(base.path()) &&
         canonical_region_host(provider, target.host()).has_value() && is_bare_path(target.path());
}

TrayBaseConfig webapp_tray_config(const std::string& display_name) {
  TrayBaseConfig config;
  config.app_name = display_name;
  config.extra_items = {{"refresh", "Refresh"}, {"sign-out", "Sign Out"}};
  config.defaults = {{"opacity", Json(1.0)}};
  config.include_hide_item = false;
  config.include_always_on_top_item = false;
  return config;
}

}  // namespace lumaro
