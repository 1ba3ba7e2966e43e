// The one shape of a proxy lookup: the shell's backends supply the desktop's, the updater follows
// it. Both depend on base, so the type lives here and neither names the other.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumaro {

// The proxies for `url`, best first: "direct://" for a direct connection, else a proxy URL
// "scheme://[user:password@]host:port" (GIO's form). Blocking; callable from any thread. Errors:
// the desktop's cause.
using ProxyLookup = std::function<Result<std::vector<std::string>>(const std::string& url)>;

}  // namespace lumaro
