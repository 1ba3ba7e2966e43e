// The desktop's proxy settings, for the program's own connections beside the web view's: whatever
// the web engine connects through, the program can connect through too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumaro::shell {

// The proxies for `url`, best first: "direct://" for a direct connection, else a proxy URL
// "scheme://[user:password@]host:port". Blocking; callable from any thread. Errors: the desktop's
// cause.
using ProxyLookup = std::function<Result<std::vector<std::string>>(const std::string& url)>;

// Implemented by the platform backend linked into the executable: the lookup the web view's own
// connections follow, or an empty function where the system's HTTP stack applies the settings by
// itself (WinHTTP on Windows).
ProxyLookup desktop_proxy_lookup();

}  // namespace lumaro::shell
