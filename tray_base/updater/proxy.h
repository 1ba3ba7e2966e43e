// Which proxy the updater's requests go through. The web view follows the desktop's proxy
// settings, and so must the updater, or updates would fail behind a proxy where the calendar
// works. The desktop's answer comes through a lookup the program supplies (on Linux, GLib's proxy
// resolver, which the web view also asks); this part turns the answer into what libcurl takes.
#pragma once

#include <string>
#include <string_view>

#include "base/proxy_lookup.h"

namespace lumaro {

// The proxy for one request as libcurl takes it: empty for a direct connection, else a proxy URL,
// credentials included.
struct ProxyChoice {
  std::string proxy;
  bool direct() const { return proxy.empty(); }
};

// The first of the desktop's answers for `url` that libcurl can use (direct, http, https, socks4,
// socks4a, socks5; a SOCKS5 proxy resolves the host name itself, as GIO's does). No lookup at all
// means a direct connection. Errors, free of credentials: "proxy: {the lookup's cause}",
// "proxy: no answer for {url}", "proxy: none of these can be used: {answers}".
Result<ProxyChoice> choose_proxy(const ProxyLookup& lookup, const std::string& url);

// `text` with the user name and password taken out of every URL in it
// ("http://user:secret@proxy:3128" becomes "http://proxy:3128"), for anything that may be logged
// or shown.
std::string without_credentials(std::string_view text);

}  // namespace lumaro
