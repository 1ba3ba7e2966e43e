// The desktop's proxy as the GTK backend looks it up: GLib's default resolver, the one the web view
// follows. Outside GNOME that is glib-networking's libproxy resolver, which reads the proxy
// variables, so a session that sets them gets the same answers in the updater as in the web view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/proxy_lookup.h"

namespace lumaro::shell {
namespace {

TEST(DesktopProxyLookup, AnswersWhatTheSessionsProxyVariablesSay) {
  // A desktop session that is not GNOME's (whose settings would be read instead), before GLib's
  // resolver is first asked in this process.
  for (const char* name :
       {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
        "GIO_USE_PROXY_RESOLVER", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(name);
  }
  ::setenv("https_proxy", "http://alice:s3cret@proxy.example:3128", 1);
  ::setenv("http_proxy", "http://proxy.example:8080", 1);
  ::setenv("no_proxy", "intranet.example", 1);

  const ProxyLookup lookup = desktop_proxy_lookup();
  ASSERT_TRUE(lookup);
  struct Case {
    std::string url;
    std::vector<std::string> proxies;
  } cases[] = {
      // The credentials are the proxy's; they go on to the updater's client, which needs them.
      {"https://releases.example/latest.json", {"http://alice:s3cret@proxy.example:3128"}},
      {"http://releases.example/latest.json", {"http://proxy.example:8080"}},
      {"https://intranet.example/latest.json", {"direct://"}},
  };
  for (const auto& c : cases) {
    auto answer = lookup(c.url);
    ASSERT_TRUE(answer.has_value()) << c.url << ": " << answer.error();
    EXPECT_EQ(*answer, c.proxies) << c.url;
  }
}

}  // namespace
}  // namespace lumaro::shell
