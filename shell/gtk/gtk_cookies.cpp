// The web view's cookie store for worker threads: each call posts the engine's asynchronous
// request to the UI thread and blocks the worker until the answer arrives (or a limit passes).
#include <chrono>

#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_shell.h"

namespace lumaro::shell::gtk {
namespace {

constexpr std::chrono::seconds kCookieAnswerLimit{20};

template <class T>
using Done = std::function<void(Result<T>)>;

WebKitCookieManager* cookie_manager_of(GtkShellApp& app, const std::string& label) {
  auto* window = dynamic_cast<GtkWebWindow*>(app.window(label));
  if (window == nullptr || window->web_view() == nullptr) return nullptr;
  return webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(window->web_view())));
}

struct SoupCookieDeleter {
  void operator()(SoupCookie* cookie) const { soup_cookie_free(cookie); }
};
using SoupCookiePtr = std::unique_ptr<SoupCookie, SoupCookieDeleter>;

}  // namespace

WebViewCookie to_webview_cookie(SoupCookie* cookie) {
  WebViewCookie result;
  result.name = soup_cookie_get_name(cookie) != nullptr ? soup_cookie_get_name(cookie) : "";
  result.value = soup_cookie_get_value(cookie) != nullptr ? soup_cookie_get_value(cookie) : "";
  if (const char* domain = soup_cookie_get_domain(cookie)) result.domain = domain;
  if (const char* path = soup_cookie_get_path(cookie)) result.path = path;
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
    result.expiry = WebViewCookie::Expiry::at;
    result.expires_unix = g_date_time_to_unix(expires);
  } else {
    result.expiry = WebViewCookie::Expiry::session;
  }
  result.secure = soup_cookie_get_secure(cookie) != FALSE;
  result.http_only = soup_cookie_get_http_only(cookie) != FALSE;
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_STRICT: result.same_site = CookieSameSite::strict; break;
    case SOUP_SAME_SITE_POLICY_LAX: result.same_site = CookieSameSite::lax; break;
    case SOUP_SAME_SITE_POLICY_NONE: result.same_site = CookieSameSite::none; break;
  }
  return result;
}

SoupCookie* to_soup_cookie(const WebViewCookie& cookie) {
  SoupCookie* result = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.value_or("").c_str(),
                                       cookie.path.value_or("/").c_str(), -1);
  if (cookie.expiry == WebViewCookie::Expiry::at) {
    GDateTime* expires = g_date_time_new_from_unix_utc(cookie.expires_unix);
    if (expires != nullptr) {
      soup_cookie_set_expires(result, expires);
      g_date_time_unref(expires);
    }
  }
  soup_cookie_set_secure(result, cookie.secure.value_or(false));
  soup_cookie_set_http_only(result, cookie.http_only.value_or(false));
  if (cookie.same_site) {
    switch (*cookie.same_site) {
      case CookieSameSite::strict: soup_cookie_set_same_site_policy(result, SOUP_SAME_SITE_POLICY_STRICT); break;
      case CookieSameSite::lax: soup_cookie_set_same_site_policy(result, SOUP_SAME_SITE_POLICY_LAX); break;
      case CookieSameSite::none: soup_cookie_set_same_site_policy(result, SOUP_SAME_SITE_POLICY_NONE); break;
    }
  }
  return result;
}

Result<std::vector<WebViewCookie>> WebViewCookieSource::list_cookies() {
  using List = std::vector<WebViewCookie>;
  if (app_.on_ui_thread()) return fail("cookies()", "must not be called on the UI thread");
  if constexpr (!compat::kCanListAllCookies) {
    return fail("cookies()", "this WebKitGTK cannot list cookies");
  } else {
    GtkShellApp& app = app_;
    std::string label = label_;
    return call_on_ui<List>(
        app_,
        [&app, label](Done<List> done) {
          WebKitCookieManager* manager = cookie_manager_of(app, label);
          if (manager == nullptr) {
            done(fail("cookies()", "no web view"));
            return;
          }
          auto* pending = new Done<List>(std::move(done));
          webkit_cookie_manager_get_all_cookies(
              manager, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Done<List>> finish(static_cast<Done<List>*>(data));
                GErrorPtr error;
                GList* cookies = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                                              out(error));
                if (error) {
                  (*finish)(fail("cookies()", error_text(error)));
                  return;
                }
                List list;
                for (GList* item = cookies; item != nullptr; item = item->next) {
                  list.push_back(to_webview_cookie(static_cast<SoupCookie*>(item->data)));
                }
                g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                (*finish)(std::move(list));
              },
              pending);
        },
        kCookieAnswerLimit, "cookies()");
  }
}

namespace {

// Adds or deletes one cookie and waits for the engine to confirm.
Status change_cookie(GtkShellApp& app, const std::string& label, const WebViewCookie& cookie, bool add) {
  const char* what = add ? "add cookie" : "delete cookie";
  if (app.on_ui_thread()) return fail(what, "must not be called on the UI thread");
  return call_on_ui<void>(
      app,
      [&app, label, cookie, add, what](Done<void> done) {
        WebKitCookieManager* manager = cookie_manager_of(app, label);
        if (manager == nullptr) {
          done(fail(what, "no web view"));
          return;
        }
        struct Pending {
          Done<void> done;
          std::string what;
          bool add;
        };
        auto* pending = new Pending{std::move(done), what, add};
        SoupCookiePtr soup(to_soup_cookie(cookie));
        auto callback = [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> finish(static_cast<Pending*>(data));
          GErrorPtr error;
          gboolean ok_flag = finish->add
                                 ? webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, out(error))
                                 : webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                                              out(error));
          if (!ok_flag) {
            finish->done(fail(finish->what, error_text(error)));
          } else {
            finish->done(Result<void>{});
          }
        };
        if (add) {
          webkit_cookie_manager_add_cookie(manager, soup.get(), nullptr, callback, pending);
        } else {
          webkit_cookie_manager_delete_cookie(manager, soup.get(), nullptr, callback, pending);
        }
      },
      kCookieAnswerLimit, what);
}

}  // namespace

Status GtkWebWindow::add_cookie(const WebViewCookie& cookie) { return change_cookie(app_, label_, cookie, true); }

Status GtkWebWindow::delete_cookie(const WebViewCookie& cookie) { return change_cookie(app_, label_, cookie, false); }

}  // namespace lumaro::shell::gtk
