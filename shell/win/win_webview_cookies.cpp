// The web view's cookies, through WebView2's cookie manager, and the clearing of browsing data.
#include "shell/win/win_webview.h"

#include <cmath>

#include "base/wide.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

// Reads, adds, deletes and clears what the web view stores, cookies above all. Each operation
// hands its work to when_ready, so it runs at once on a ready view, waits in the queue on one
// still starting, and gets an error text when the view will not come. From there the cookie
// operations go through cookie_manager_of, while clearing goes through the profile. Results reach
// the caller only through `done`, which can run before the operation itself has returned.
std::unexpected<std::string> not_available(const std::string& error) { return fail("web view", error); }

// Each property is read on its own: a getter that fails leaves its field as WebViewCookie
// initialises it, and the rest is still filled in.
WebViewCookie to_webview_cookie(ICoreWebView2Cookie* cookie) {
  WebViewCookie out;
  LPWSTR text = nullptr;
  if (SUCCEEDED(cookie->get_Name(&text))) out.name = take_string(text);
  if (SUCCEEDED(cookie->get_Value(&text))) out.value = take_string(text);
  if (SUCCEEDED(cookie->get_Domain(&text))) out.domain = take_string(text);
  if (SUCCEEDED(cookie->get_Path(&text))) out.path = take_string(text);
  BOOL flag = FALSE;
  // The session flag is asked first because WebView2 gives a session cookie an expiry of -1, which
  // would otherwise pass for a real time.
  if (SUCCEEDED(cookie->get_IsSession(&flag)) && flag) {
    out.expiry = WebViewCookie::Expiry::session;
  } else if (double expires = 0; SUCCEEDED(cookie->get_Expires(&expires))) {
    out.expiry = WebViewCookie::Expiry::at;
    // Whole seconds, rounded down: 1700000000.9 becomes 1700000000.
    out.expires_unix = static_cast<int64_t>(std::floor(expires));
  }
  if (SUCCEEDED(cookie->get_IsSecure(&flag))) out.secure = flag != FALSE;
  if (SUCCEEDED(cookie->get_IsHttpOnly(&flag))) out.http_only = flag != FALSE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site{};
  if (SUCCEEDED(cookie->get_SameSite(&same_site))) {
    // Any kind other than strict and lax is reported as none.
    out.same_site = same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT ? CookieSameSite::strict
                    : same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX  ? CookieSameSite::lax
                                                                           : CookieSameSite::none;
  }
  return out;
}

}  // namespace

void WebView::clear_browsing_data(std::function<void(Status)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  when_ready([this, done = std::move(done)](const std::string* error) {
    // The view's destructor runs queued tasks with the error "closed" after it has shut the
    // engine, so this branch must not touch view_.
    if (error != nullptr) return done(not_available(*error));
    ComPtr<ICoreWebView2_13> view13;
    ComPtr<ICoreWebView2Profile> profile;
    ComPtr<ICoreWebView2Profile2> profile2;
    // Each step needs the interface the one before it produced, and the first failure ends the
    // chain.
    if (FAILED(view_.As(&view13)) || FAILED(view13->get_Profile(&profile)) || FAILED(profile.As(&profile2)))
      return done(fail("clear browsing data", "the runtime is too old"));
    // The handler keeps its own copy of `done`, since the completion can arrive after this task
    // has been destroyed.
    auto finished = callback<ICoreWebView2ClearBrowsingDataCompletedHandler>([done](HRESULT result) {
      done(FAILED(result) ? Status(fail_hr("clear browsing data", result)) : ok());
      return S_OK;
    });
    const HRESULT started = profile2->ClearBrowsingDataAll(finished.Get());
    if (FAILED(started)) done(fail_hr("clear browsing data", started));
  });
}

void WebView::list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  when_ready([this, done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(not_available(*error));
    auto manager = cookie_manager_of(view_);
    if (!manager) return done(fail(manager.error()));
    // An empty address lists every cookie of the profile.
    auto listed = callback<ICoreWebView2GetCookiesCompletedHandler>(
        [done](HRESULT result, ICoreWebView2CookieList* list) {
          if (FAILED(result) || list == nullptr) {
            // A success code without a list is reported as E_POINTER, as S_OK would name no
            // failure.
            done(fail_hr("GetCookies", FAILED(result) ? result : E_POINTER));
            return S_OK;
          }
          std::vector<WebViewCookie> cookies;
          UINT32 count = 0;
          list->get_Count(&count);
          for (UINT32 i = 0; i < count; ++i) {
            ComPtr<ICoreWebView2Cookie> cookie;
            // An entry that cannot be fetched is left out, so the result can be shorter than
            // `count`.
            if (SUCCEEDED(list->GetValueAtIndex(i, &cookie)) && cookie)
              cookies.push_back(to_webview_cookie(cookie.Get()));
          }
          done(std::move(cookies));
          return S_OK;
        });
    const HRESULT started = (*manager)->GetCookies(L"", listed.Get());
    if (FAILED(started)) done(fail_hr("GetCookies", started));
  });
}

// Call it only once the view exists, as the callers here do from a task that when_ready ran
// without an error.
Result<ComPtr<ICoreWebView2CookieManager>> cookie_manager_of(const ComPtr<ICoreWebView2>& view) {
  ComPtr<ICoreWebView2_2> view2;
  if (const HRESULT result = view.As(&view2); FAILED(result)) return fail_hr("ICoreWebView2_2", result);
  ComPtr<ICoreWebView2CookieManager> manager;
  const HRESULT result = view2->get_CookieManager(&manager);
  if (FAILED(result)) return fail_hr("CookieManager", result);
  // Success without an object counts as a failure, so callers may dereference the result
  // unchecked.
  if (!manager) return fail("CookieManager", "none returned");
  return manager;
}

// The cookie is built up in memory and reaches the store only with AddOrUpdateCookie, so a failure
// in an earlier step leaves the stored cookies as they were.
Status add_cookie(ICoreWebView2CookieManager& manager, const WebViewCookie& cookie) {
  const auto failed = [&](std::string_view step, HRESULT result) {
    return cookie_step_failure(step, cookie.name, hresult_cause(result));
  };
  ComPtr<ICoreWebView2Cookie> made;
  // The widened temporaries live until the end of this statement, which keeps their c_str pointers
  // valid during the call.
  HRESULT result = manager.CreateCookie(widen(cookie.name).c_str(), widen(cookie.value).c_str(),
                                        widen(cookie.domain.value_or("")).c_str(),
                                        widen(cookie.path.value_or("/")).c_str(), &made);
  if (FAILED(result)) return failed("CreateCookie", result);
  if (!made) return cookie_step_failure("CreateCookie", cookie.name, "no cookie returned");
  // Without an expiry the cookie lasts the session, which is what a new cookie is.
  if (cookie.expiry == WebViewCookie::Expiry::at &&
      FAILED(result = made->put_Expires(static_cast<double>(cookie.expires_unix))))
    return failed("SetExpires", result);
  // The test is for presence, not value: an explicit false is still written, while an unset field
  // keeps what CreateCookie chose.
  if (cookie.http_only && FAILED(result = made->put_IsHttpOnly(*cookie.http_only ? TRUE : FALSE)))
    return failed("SetIsHttpOnly", result);
  if (cookie.secure && FAILED(result = made->put_IsSecure(*cookie.secure ? TRUE : FALSE)))
    return failed("SetIsSecure", result);
  if (cookie.same_site) {
    const COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind =
        *cookie.same_site == CookieSameSite::strict ? COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT
        : *cookie.same_site == CookieSameSite::lax  ? COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX
                                                    : COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE;
    if (FAILED(result = made->put_SameSite(kind))) return failed("SetSameSite", result);
  }
  if (FAILED(result = manager.AddOrUpdateCookie(made.Get()))) return failed(kAddCookieStep, result);
  return ok();
}

void WebView::add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  when_ready([this, cookies = std::move(cookies), done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(fail("CoreWebView2", *error));
    auto manager = cookie_manager_of(view_);
    if (!manager) return done(fail(manager.error()));
    std::vector<Status> statuses;
    // One status per cookie, in the order given; a failure does not stop the rest. If the second
    // of three fails, the result is ok, error, ok.
    for (const WebViewCookie& cookie : cookies) statuses.push_back(add_cookie(*manager->Get(), cookie));
    done(std::move(statuses));
  });
}

void WebView::delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // The cookie is captured by copy because the caller's reference may be gone when a queued task
  // runs.
  when_ready([this, cookie, done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(not_available(*error));
    auto manager = cookie_manager_of(view_);
    if (!manager) return done(fail(manager.error()));
    // Only name, domain and path choose what is deleted. The defaults match those of add_cookie,
    // so a cookie added without a path is looked for under "/" here too.
    const HRESULT result = (*manager)->DeleteCookiesWithDomainAndPath(
        widen(cookie.name).c_str(), widen(cookie.domain.value_or("")).c_str(),
        widen(cookie.path.value_or("/")).c_str());
    done(FAILED(result) ? Status(fail_hr("DeleteCookiesWithDomainAndPath", result)) : ok());
  });
}

}  // namespace lumaro::shell::win
