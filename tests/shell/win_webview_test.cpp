// The WebView2 side of the Windows backend that runs without the runtime: the steps that put one
// cookie into the store, and the start-up completions that arrive after the view is gone. The
// engine's objects are stand-ins of ours.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/wide.h"
#include "shell/shell.h"
#include "shell/win/win_shell.h"
#include "shell/win/win_webview.h"

namespace lumaro::shell::win {
namespace {

// Implements every method of `Interface` that a test does not care about.
#define LUMARO_UNUSED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// A cookie that records each setter in `calls` and fails the one named in `fail_at`.
class FakeCookie final : public ComObject<ICoreWebView2Cookie> {
 public:
  FakeCookie(std::vector<std::string>& calls, std::string fail_at, HRESULT failure)
      : calls_(calls), fail_at_(std::move(fail_at)), failure_(failure) {}

  HRESULT STDMETHODCALLTYPE put_Expires(double expires) override {
    return record("SetExpires " + std::to_string(static_cast<long long>(expires)));
  }
  HRESULT STDMETHODCALLTYPE put_IsHttpOnly(BOOL value) override {
    return record(std::string("SetIsHttpOnly ") + (value ? "true" : "false"));
  }
  HRESULT STDMETHODCALLTYPE put_IsSecure(BOOL value) override {
    return record(std::string("SetIsSecure ") + (value ? "true" : "false"));
  }
  HRESULT STDMETHODCALLTYPE put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind) override {
    return record(std::string("SetSameSite ") + (kind == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT ? "strict"
                                                 : kind == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX  ? "lax"
                                                                                                   : "none"));
  }
  LUMARO_UNUSED(get_Name, LPWSTR*)
  LUMARO_UNUSED(get_Value, LPWSTR*)
  LUMARO_UNUSED(put_Value, LPCWSTR)
  LUMARO_UNUSED(get_Domain, LPWSTR*)
  LUMARO_UNUSED(get_Path, LPWSTR*)
  LUMARO_UNUSED(get_Expires, double*)
  LUMARO_UNUSED(get_IsHttpOnly, BOOL*)
  LUMARO_UNUSED(get_SameSite, COREWEBVIEW2_COOKIE_SAME_SITE_KIND*)
  LUMARO_UNUSED(get_IsSecure, BOOL*)
  LUMARO_UNUSED(get_IsSession, BOOL*)

 private:
  HRESULT record(const std::string& call) {
    calls_.push_back(call);
    return call.starts_with(fail_at_ + " ") ? failure_ : S_OK;
  }
  std::vector<std::string>& calls_;
  std::string fail_at_;
  HRESULT failure_;
};

// A cookie manager whose CreateCookie and AddOrUpdateCookie fail as told; `calls` holds every
// call of the manager and of the cookies it made, in order.
class FakeCookieManager final : public ComObject<ICoreWebView2CookieManager> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCookie(LPCWSTR name, LPCWSTR, LPCWSTR, LPCWSTR,
                                         ICoreWebView2Cookie** cookie) override {
    calls.push_back("CreateCookie " + narrow(name));
    *cookie = nullptr;
    if (fail_at == "CreateCookie") return failure;
    if (!create_none) *cookie = new FakeCookie(calls, fail_at, failure);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddOrUpdateCookie(ICoreWebView2Cookie*) override {
    calls.push_back("AddOrUpdateCookie");
    return fail_at == "AddOrUpdateCookie" ? failure : S_OK;
  }
  LUMARO_UNUSED(CopyCookie, ICoreWebView2Cookie*, ICoreWebView2Cookie**)
  LUMARO_UNUSED(GetCookies, LPCWSTR, ICoreWebView2GetCookiesCompletedHandler*)
  LUMARO_UNUSED(DeleteCookie, ICoreWebView2Cookie*)
  LUMARO_UNUSED(DeleteCookies, LPCWSTR, LPCWSTR)
  LUMARO_UNUSED(DeleteCookiesWithDomainAndPath, LPCWSTR, LPCWSTR, LPCWSTR)
  LUMARO_UNUSED(DeleteAllCookies)

  std::vector<std::string> calls;
  std::string fail_at;  // the step that fails, by its name in the error texts
  HRESULT failure = E_ACCESSDENIED;
  bool create_none = false;  // CreateCookie succeeds without a cookie
};

WebViewCookie full_cookie() {
  WebViewCookie cookie;
  cookie.name = "sid";
  cookie.value = "1";
  cookie.domain = ".tandor.com";
  cookie.path = "/";
  cookie.expiry = WebViewCookie::Expiry::at;
  cookie.expires_unix = 1900000000;
  cookie.http_only = true;
  cookie.secure = false;
  cookie.same_site = CookieSameSite::strict;
  return cookie;
}

using Calls = std::vector<std::string>;

// Each step in the order the restore makes them; the first failure ends the work on the cookie,
// which is then not added, and the error names that step and the cookie.
TEST(WinCookieSteps, StopAtTheFirstFailureAndNameIt) {
  const std::string denied = hresult_cause(E_ACCESSDENIED);
  const Calls all = {"CreateCookie sid",  "SetExpires 1900000000", "SetIsHttpOnly true",
                     "SetIsSecure false", "SetSameSite strict",    "AddOrUpdateCookie"};
  struct Case {
    const char* fail_at;
    size_t calls;  // how many of `all` are made
  } cases[] = {
      {"", 6},
      {"CreateCookie", 1},
      {"SetExpires", 2},
      {"SetIsHttpOnly", 3},
      {"SetIsSecure", 4},
      {"SetSameSite", 5},
      {"AddOrUpdateCookie", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    ComPtr<FakeCookieManager> manager;
    manager.Attach(new FakeCookieManager);
    manager->fail_at = c.fail_at;
    const Status added = add_cookie(*manager.Get(), full_cookie());
    EXPECT_EQ(manager->calls, Calls(all.begin(), all.begin() + c.calls));
    if (*c.fail_at == '\0') {
      EXPECT_TRUE(added) << added.error();
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), std::string(c.fail_at) + " sid: " + denied);
    }
  }
}

TEST(WinCookieSteps, CreateCookieWithoutACookieFailsThatCookie) {
  ComPtr<FakeCookieManager> manager;
  manager.Attach(new FakeCookieManager);
  manager->create_none = true;
  const Status added = add_cookie(*manager.Get(), full_cookie());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "CreateCookie sid: no cookie returned");
  EXPECT_EQ(manager->calls, Calls{"CreateCookie sid"});
}

// What the cookie does not say is left to the engine: only the adding follows the making.
TEST(WinCookieSteps, SetsOnlyWhatTheCookieHas) {
  ComPtr<FakeCookieManager> manager;
  manager.Attach(new FakeCookieManager);
  WebViewCookie bare;
  bare.name = "lang";
  bare.domain = "www.tandor.com";
  ASSERT_TRUE(add_cookie(*manager.Get(), bare));
  EXPECT_EQ(manager->calls, (Calls{"CreateCookie lang", "AddOrUpdateCookie"}));

  manager->calls.clear();
  WebViewCookie open = full_cookie();
  open.same_site = CookieSameSite::none;
  ASSERT_TRUE(add_cookie(*manager.Get(), open));
  EXPECT_EQ(manager->calls.at(4), "SetSameSite none");
}

// --- Start-up completions after the view is gone -------------------------------------------------

class FakeController final : public ComObject<ICoreWebView2Controller> {
 public:
  HRESULT STDMETHODCALLTYPE Close() override {
    ++closes;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    ++views_asked;
    *view = nullptr;
    return E_NOTIMPL;
  }
  LUMARO_UNUSED(get_IsVisible, BOOL*)
  LUMARO_UNUSED(put_IsVisible, BOOL)
  LUMARO_UNUSED(get_Bounds, RECT*)
  LUMARO_UNUSED(put_Bounds, RECT)
  LUMARO_UNUSED(get_ZoomFactor, double*)
  LUMARO_UNUSED(put_ZoomFactor, double)
  LUMARO_UNUSED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
  LUMARO_UNUSED(remove_ZoomFactorChanged, EventRegistrationToken)
  LUMARO_UNUSED(SetBoundsAndZoomFactor, RECT, double)
  LUMARO_UNUSED(MoveFocus, COREWEBVIEW2_MOVE_FOCUS_REASON)
  LUMARO_UNUSED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
  LUMARO_UNUSED(remove_MoveFocusRequested, EventRegistrationToken)
  LUMARO_UNUSED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  LUMARO_UNUSED(remove_GotFocus, EventRegistrationToken)
  LUMARO_UNUSED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  LUMARO_UNUSED(remove_LostFocus, EventRegistrationToken)
  LUMARO_UNUSED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*,
                EventRegistrationToken*)
  LUMARO_UNUSED(remove_AcceleratorKeyPressed, EventRegistrationToken)
  LUMARO_UNUSED(get_ParentWindow, HWND*)
  LUMARO_UNUSED(put_ParentWindow, HWND)
  LUMARO_UNUSED(NotifyParentWindowPositionChanged)

  int closes = 0;
  int views_asked = 0;
};

// An environment that keeps the completion of each controller it is asked for.
class FakeEnvironment final : public ComObject<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    parents.push_back(parent);
    completion = handler;
    return S_OK;
  }
  LUMARO_UNUSED(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR,
                ICoreWebView2WebResourceResponse**)
  LUMARO_UNUSED(get_BrowserVersionString, LPWSTR*)
  LUMARO_UNUSED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                EventRegistrationToken*)
  LUMARO_UNUSED(remove_NewBrowserVersionAvailable, EventRegistrationToken)

  std::vector<HWND> parents;
  ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completion;
};

template <class T>
ComPtr<T> make() {
  ComPtr<T> object;
  object.Attach(new T);
  return object;
}

// Runs `body` on the UI thread with a window of a running application, whose own web view has
// given up (the test program has no loader beside it), then ends the application.
void with_window(const char* name, const std::function<void(WinWindow&)>& body) {
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Web View Test Window";
    auto created = app.create_window(std::move(options));
    if (!created) return std::unexpected(created.error());
    body(*static_cast<WinWindow*>(*created));
    app.request_exit(0);
    return ok();
  };
  ShellContext context;
  context.product_name = "Web View Test";
  context.version = "1.0.0";
  context.identifier = std::string("app.lumaro.test.") + name + "." + std::to_string(GetCurrentProcessId());
  context.arguments = {"win_webview_tests.exe"};
  auto code = run_application(std::move(builder), std::move(context));
  ASSERT_TRUE(code.has_value()) << code.error();
}

// The engine answers a view that the window has already freed (the window closed while WebView2
// was starting): the environment starts nothing more, and a controller made meanwhile is closed
// untouched. Each completion runs on the UI thread, as the engine delivers it.
TEST(WinWebView, StartUpCompletionsAfterTheViewIsGoneOnlyCloseWhatCame) {
  auto early_environment = make<FakeEnvironment>();
  auto environment = make<FakeEnvironment>();
  auto controller = make<FakeController>();
  HWND parent = nullptr;

  with_window("webview-start", [&](WinWindow& window) {
    parent = window.hwnd();

    // Gone before the environment comes.
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> environment_done;
    auto view = std::make_unique<WebView>(window);
    view->start([&](PCWSTR, ICoreWebView2EnvironmentOptions*,
                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      environment_done = handler;
      return S_OK;
    });
    view.reset();
    EXPECT_EQ(environment_done->Invoke(S_OK, early_environment.Get()), S_OK);

    // Gone between the environment and the controller.
    view = std::make_unique<WebView>(window);
    view->start([&](PCWSTR, ICoreWebView2EnvironmentOptions*,
                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      return handler->Invoke(S_OK, environment.Get());
    });
    view.reset();
    ASSERT_TRUE(environment->completion);
    EXPECT_EQ(environment->completion->Invoke(S_OK, controller.Get()), S_OK);
  });

  EXPECT_TRUE(early_environment->parents.empty()) << "a controller was asked for a view that is gone";
  EXPECT_EQ(environment->parents, std::vector<HWND>{parent});
  EXPECT_EQ(controller->closes, 1);
  EXPECT_EQ(controller->views_asked, 0);
}

// A view that never came answers a batch of cookies once, not once per cookie.
TEST(WinWebView, WithoutTheRuntimeCookiesFailAsOneAnswer) {
  std::optional<CookieStatuses> answer;
  with_window("webview-cookies", [&](WinWindow& window) {
    window.add_cookies({full_cookie(), full_cookie()},
                       [&](CookieStatuses statuses) { answer = std::move(statuses); });
  });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), "CoreWebView2: the Microsoft Edge WebView2 Runtime is not installed");
}

// Only a missing runtime is explained as missing; the engine still busy with the program's previous
// run is tried again; anything else is shown as it is.
TEST(WinWebView, StartFailuresAreToldApart) {
  struct Case {
    HRESULT result;
    StartFailure expected;
  } cases[] = {
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), StartFailure::runtime_missing},
      {static_cast<HRESULT>(0x8007139F), StartFailure::transient},  // ERROR_INVALID_STATE
      {static_cast<HRESULT>(0x800700AA), StartFailure::transient},  // ERROR_BUSY
      {E_ACCESSDENIED, StartFailure::fatal},
      {HRESULT_FROM_WIN32(ERROR_DISK_FULL), StartFailure::fatal},
      {E_FAIL, StartFailure::fatal},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_start_failure(c.result), c.expected) << std::hex << c.result;
}

// What the server answered is shown; only a page that never arrived gets the failure page; what
// the program, the page or the engine's own credential prompt stopped is no failure.
TEST(WinWebView, NavigationEndsAreToldApart) {
  struct Case {
    bool success;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    int http_status;
    NavigationEnd expected;
  } cases[] = {
      {true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 200, NavigationEnd::shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 404, NavigationEnd::shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 503, NavigationEnd::shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED, 401,
       NavigationEnd::shown},
      // window.stop() after the answer came
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 200, NavigationEnd::shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, NavigationEnd::quiet},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED, 0,
       NavigationEnd::quiet},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED, 0, NavigationEnd::quiet},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, 0, NavigationEnd::not_shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, NavigationEnd::not_shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID, 0, NavigationEnd::not_shown},
      {false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 0, NavigationEnd::not_shown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_navigation_end(c.success, c.status, c.http_status), c.expected)
        << "success " << c.success << ", status " << c.status << ", HTTP " << c.http_status;
  }
}

// The app channel takes a message from the view's own document that carries the secret, and nothing
// else.
TEST(WinWebView, TheAppChannelTakesOnlyTheSecretFromTheShownPage) {
  const std::string secret(64, 'a');
  const std::string page = "https://www.tandor.com/calendar";
  struct Case {
    std::string message, source;
    std::optional<std::string> expected;
  } cases[] = {
      {secret + "\nhide", page, "hide"},
      {secret + "\n", page, ""},
      {"hide", page, std::nullopt},
      {secret + "hide", page, std::nullopt},
      {std::string(63, 'a') + "\nhide", page, std::nullopt},
      {secret + "\nhide", "https://www.tandor.com/other", std::nullopt},
      {secret + "\nhide", "https://evil.example/calendar", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accept_app_message(c.message, c.source, page, secret), c.expected)
        << c.message << " from " << c.source;
  // A secret too short to be one (none was made) opens nothing.
  EXPECT_EQ(accept_app_message("\nhide", page, page, ""), std::nullopt);
}

}  // namespace
}  // namespace lumaro::shell::win

// The system's text with the code beside it, and the code alone where the system has no text
// (told apart by the lookup itself, never by what a text happens to begin with).
TEST(HresultCause, GivesTheSystemsTextAndTheCode) {
  using lumaro::shell::win::hresult_cause;
  const std::string denied = hresult_cause(E_ACCESSDENIED);
  EXPECT_TRUE(denied.ends_with(" (0x80070005)")) << denied;
  EXPECT_FALSE(denied.starts_with("error ")) << denied;
  EXPECT_EQ(hresult_cause(static_cast<HRESULT>(0xA0C01234)), "error 0xA0C01234");
}
