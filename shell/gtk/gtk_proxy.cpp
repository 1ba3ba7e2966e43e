// The desktop's proxy settings as GIO gives them, which is also how WebKitGTK's network process
// chooses its proxy: GLib's default proxy resolver (glib-networking's GNOME resolver, which reads
// the org.gnome.system.proxy settings, under GNOME; its libproxy resolver elsewhere, which reads
// the desktop's settings or the http_proxy, https_proxy and no_proxy variables).
#include <gio/gio.h>

#include <memory>

#include "shell/gtk/gobject_ptr.h"
#include "shell/proxy_lookup.h"

namespace lumaro::shell {

namespace {

struct StrvDeleter {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvDeleter>;

}  // namespace

ProxyLookup desktop_proxy_lookup() {
  return [](const std::string& url) -> Result<std::vector<std::string>> {
    // The default resolver lives as long as the process; its lookups may run on any thread.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    gtk::GErrorPtr error;
    StrvPtr proxies(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, gtk::out(error)));
    if (!proxies) return fail(gtk::error_text(error));
    std::vector<std::string> answers;
    for (gchar** proxy = proxies.get(); *proxy != nullptr; ++proxy) answers.emplace_back(*proxy);
    return answers;
  };
}

}  // namespace lumaro::shell
