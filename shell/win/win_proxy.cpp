// WinHTTP, which carries the program's own requests on Windows, applies the system's proxy
// settings (automatic detection, the configuration script, the user's proxy and its exceptions) by
// itself, to every request and redirect: there is nothing to look up here.
#include "shell/proxy_lookup.h"

namespace lumaro::shell {

ProxyLookup desktop_proxy_lookup() { return {}; }

}  // namespace lumaro::shell
