// The web view's cookie store: every call runs on the UI thread and answers through a callback
// once the engine has.
#include <memory>

#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_shell.h"

namespace lumaro::shell::gtk {
namespace {

template <class T>
using Done = std::function<void(Result<T>)>;

constexpr char kReportsChanges[] = "lumaro-reports-changes";

// The first time a store is touched (the restore adds to it before the first page loads), its
// changes start being counted, so that the cookie poll can skip its listing, a round trip to the
// network process, while nothing changed.
void report_changes_of(WebKitCookieManager* manager) {
  if (g_object_get_data(G_OBJECT(manager), kReportsChanges) != nullptr) return;
  g_object_set_data(G_OBJECT(manager), kReportsChanges, GINT_TO_POINTER(1));
  g_signal_connect(manager, "changed",
                   G_CALLBACK(+[](WebKitCookieManager*, gpointer) { engine_cookie_changes().note_change(); }),
                   nullptr);
  engine_cookie_changes().begin_reports();
}

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)));
  if (manager != nullptr) report_changes_of(manager);
  return manager;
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
    case SOUP_SAME_SITE_POLICY_STRICT:
      result.same_site = CookieSameSite::strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      result.same_site = CookieSameSite::lax;
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      result.same_site = CookieSameSite::none;
      break;
  }
  return result;
}

SoupCookie* to_soup_cookie(const WebViewCookie& cookie) {
  SoupCookie* result =
      soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.value_or("").c_str(),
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
  SoupSameSitePolicy policy = SOUP_SAME_SITE_POLICY_LAX;
  if (cookie.same_site == CookieSameSite::strict) policy = SOUP_SAME_SITE_POLICY_STRICT;
  if (cookie.same_site == CookieSameSite::none) policy = SOUP_SAME_SITE_POLICY_NONE;
  soup_cookie_set_same_site_policy(result, policy);
  return result;
}

void GtkWebWindow::list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  using List = std::vector<WebViewCookie>;
  if constexpr (!compat::kCanListAllCookies) {
    done(fail("this WebKitGTK cannot list cookies"));
  } else {
    WebKitCookieManager* manager = cookie_manager_of(web_view_);
    if (manager == nullptr) {
      done(fail("no web view"));
      return;
    }
    webkit_cookie_manager_get_all_cookies(
        manager, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done<List>> finish(static_cast<Done<List>*>(data));
          GErrorPtr error;
          GList* cookies =
              webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, out(error));
          if (error) {
            (*finish)(fail(error_text(error)));
            return;
          }
          List list;
          for (GList* item = cookies; item != nullptr; item = item->next) {
            list.push_back(to_webview_cookie(static_cast<SoupCookie*>(item->data)));
          }
          g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*finish)(std::move(list));
        },
        new Done<List>(std::move(done)));
  }
}

void GtkWebWindow::add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (cookies.empty()) {
    done(std::vector<Status>{});
    return;
  }
  // WebKit adds a cookie in one step, so every failure is that of the adding.
  WebKitCookieManager* manager = cookie_manager_of(web_view_);
  if (manager == nullptr) {
    done(every_cookie_failed(cookies, "no web view"));
    return;
  }
  // The engine answers each cookie on its own, on this thread; the last answer reports them all.
  struct Batch {
    std::vector<Status> statuses;
    size_t waiting = 0;
    std::function<void(CookieStatuses)> done;
  };
  struct One {
    std::shared_ptr<Batch> batch;
    size_t index = 0;
    std::string name;
  };
  auto batch = std::make_shared<Batch>();
  batch->statuses.assign(cookies.size(), ok());
  batch->waiting = cookies.size();
  batch->done = std::move(done);
  for (size_t i = 0; i < cookies.size(); ++i) {
    SoupCookiePtr soup(to_soup_cookie(cookies[i]));
    webkit_cookie_manager_add_cookie(
        manager, soup.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<One> one(static_cast<One*>(data));
          GErrorPtr error;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, out(error))) {
            one->batch->statuses[one->index] =
                cookie_step_failure(kAddCookieStep, one->name, error_text(error));
          }
          if (--one->batch->waiting == 0) one->batch->done(std::move(one->batch->statuses));
        },
        new One{batch, i, cookies[i].name});
  }
}

void GtkWebWindow::delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  WebKitCookieManager* manager = cookie_manager_of(web_view_);
  if (manager == nullptr) {
    done(fail("no web view"));
    return;
  }
  SoupCookiePtr soup(to_soup_cookie(cookie));
  webkit_cookie_manager_delete_cookie(
      manager, soup.get(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done<void>> finish(static_cast<Done<void>*>(data));
        GErrorPtr error;
        if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, out(error))) {
          (*finish)(fail(error_text(error)));
        } else {
          (*finish)(ok());
        }
      },
      new Done<void>(std::move(done)));
}

}  // namespace lumaro::shell::gtk
