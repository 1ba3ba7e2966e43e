// What the web-app host knows about the provider's addresses, and the tray configuration it hands
// to TrayBase.
#pragma once

#include <string>

#include "base/url.h"
#include "tray_base/tray_state.h"
#include "webapp_host/provider.h"

namespace lumaro {

// True when the URL's host, without leading dots and with ASCII letters lower-cased, is exactly one
// of the provider's sign-in hosts. Subdomains of them do not count.
bool is_sign_in_host(const Provider& provider, const Url& url);

// True when `target` is the bare root ("/" or no path) of a regional web host while `base` is a
// page with a path (such as "/calendar") on a regional web host: where the provider lands the user
// after sign-in instead of the calendar.
bool lands_on_calendar_root(const Provider& provider, const Url& target, const Url& base);

// The tray configuration of this application: the "refresh" and "sign-out" menu items, full
// opacity by default, and no Hide or Always on Top item.
TrayBaseConfig webapp_tray_config(const std::string& display_name);

}  // namespace lumaro
