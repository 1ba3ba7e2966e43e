// The desktop's proxy settings, for the program's own connections beside the web view's: whatever
// the web engine connects through, the program can connect through too. The lookup is of the
// type in base/proxy_lookup.h, which the updater takes as it is.
#pragma once

#include "base/proxy_lookup.h"

namespace lumaro::shell {

// Implemented by the platform backend linked into the executable: the lookup the web view's own
// connections follow, or an empty function where the system's HTTP stack applies the settings by
// itself (WinHTTP on Windows).
ProxyLookup desktop_proxy_lookup();

}  // namespace lumaro::shell
