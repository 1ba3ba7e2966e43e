// The WebView2 web view of a window.
//
// The application's script world. WebView2 runs every script in the page's own world, so the
// channel of ScriptWorld::app is built from what the page cannot reach:
// - At start the application draws a 256-bit secret from the system's generator (BCryptGenRandom).
// - The first script added for document creation, which WebView2 runs before any script of the
//   page in every new document, keeps in its closure the pristine postMessage of chrome.webview
//   (bound to it), the Proxy constructor and the secret. It runs the application world's scripts
//   of this window inside that closure, each with its own `window`: a proxy of the real one whose
//   `webkit.messageHandlers.lumaroApp.postMessage(text)` posts "<secret>\n<text>", as the isolated
//   world's channel does on Linux. For scripts run later (evaluate_script in the application's
//   world) it defines a non-writable, non-configurable window property whose function hands out
//   such a `window` only to a caller that passes the secret; the backend wraps those scripts with
//   the secret itself. Every wrapper is strict code, so no page function it calls can climb to its
//   source through Function.prototype.caller.
// - WebMessageReceived passes a message on only when it comes from the top-level document, from
//   the address the view shows, and starts with the secret; the secret is removed. Page code that
//   calls chrome.webview.postMessage itself, or replaces it (the copy kept is the one from before
//   any page script ran), posts nothing the application accepts.
// What it holds against: page code forging an action of the window chrome. What it does not defend
// against, unlike a real isolated world: the page sharing the DOM and the prototypes with the
// application's scripts, so it can change what those scripts see and do (built-in methods they
// call, events they hear: the chrome bar's script accepts only trusted events), and a compromised
// renderer process, which sees everything of the document anyway.
#include "shell/win/win_webview.h"

#include <shlwapi.h>

#include <cmath>
#include <cstring>
#include <map>

#include "base/log.h"
#include "base/wide.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using EnvironmentCompleted = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

// The window property through which scripts run later reach the application's world.
constexpr const char* kAppWorldProperty = "__lumaroAppWorld";

std::unexpected<std::string> not_available(const std::string& error) { return fail("web view", error); }

// A JavaScript string literal of `text`.
std::string js_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  // A literal inside a script element could end it; none is used here, but the texts stay safe.
  out += "'";
  return out;
}

bool has_scheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string resolve_page(const std::string& page) {
  if (has_scheme(page)) return page;
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(kAppPageOrigin) + path;
}

// The options the environment is created with: the application's own scheme, served from the
// executable (mingw cannot use the SDK's WRL-based helper class, so this small one stands in).
class CustomScheme final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy(L"lumaro", name); }
  // Secure, like https: the pages may use what only secure contexts get.
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  // No other origin may request these pages: remote pages can neither load nor frame them.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return S_OK; }
  // "lumaro://localhost/": the host part makes the address an origin of its own.
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }

  static HRESULT copy(const wchar_t* text, LPWSTR* out) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text, bytes);
    return S_OK;
  }
};

class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  EnvironmentOptions() { scheme_.Attach(new CustomScheme); }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return CustomScheme::copy(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return CustomScheme::copy(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  // The runtime must be at least as new as the SDK this was built with.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return CustomScheme::copy(L"144.0.3719.77", value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE
  GetCustomSchemeRegistrations(UINT32* count, ICoreWebView2CustomSchemeRegistration*** schemes) override {
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    list[0] = scheme_.Get();
    list[0]->AddRef();
    *count = 1;
    *schemes = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32,
                                                         ICoreWebView2CustomSchemeRegistration**) override {
    return S_OK;
  }

 private:
  ComPtr<ICoreWebView2CustomSchemeRegistration> scheme_;
};

LoadError::Kind load_error_kind(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return LoadError::Kind::name_resolution;
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return LoadError::Kind::network_unreachable;
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return LoadError::Kind::timeout;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return LoadError::Kind::connection;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return LoadError::Kind::tls;
    default:
      return LoadError::Kind::other;
  }
}

std::vector<LoadError::Certificate> certificate_problems(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  using C = LoadError::Certificate;
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return {C::wrong_name};
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return {C::expired};
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return {C::revoked};
    // The engine does not say more for an untrusted authority and similar faults.
    default:
      return {C::other};
  }
}

const char* web_error_name(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return "certificate common name is incorrect";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return "certificate expired";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
      return "client certificate contains errors";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return "certificate revoked";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return "certificate is invalid";
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return "server unreachable";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "timeout";
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
      return "connection aborted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "connection reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
      return "disconnected";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "cannot connect";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
      return "redirect failed";
    default:
      return "unexpected error";
  }
}

WebViewCookie to_webview_cookie(ICoreWebView2Cookie* cookie) {
  WebViewCookie out;
  LPWSTR text = nullptr;
  if (SUCCEEDED(cookie->get_Name(&text))) out.name = take_string(text);
  if (SUCCEEDED(cookie->get_Value(&text))) out.value = take_string(text);
  if (SUCCEEDED(cookie->get_Domain(&text))) out.domain = take_string(text);
  if (SUCCEEDED(cookie->get_Path(&text))) out.path = take_string(text);
  BOOL flag = FALSE;
  if (SUCCEEDED(cookie->get_IsSession(&flag)) && flag) {
    out.expiry = WebViewCookie::Expiry::session;
  } else if (double expires = 0; SUCCEEDED(cookie->get_Expires(&expires))) {
    out.expiry = WebViewCookie::Expiry::at;
    out.expires_unix = static_cast<int64_t>(std::floor(expires));
  }
  if (SUCCEEDED(cookie->get_IsSecure(&flag))) out.secure = flag != FALSE;
  if (SUCCEEDED(cookie->get_IsHttpOnly(&flag))) out.http_only = flag != FALSE;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site{};
  if (SUCCEEDED(cookie->get_SameSite(&same_site))) {
    out.same_site = same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT ? CookieSameSite::strict
                    : same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX  ? CookieSameSite::lax
                                                                           : CookieSameSite::none;
  }
  return out;
}

}  // namespace

WebView::WebView(WinWindow& window) : window_(window) {}

WebView::~WebView() {
  // A start-up completion that comes later finds the view gone.
  self_.reset();
  // Registrations first, while the objects they were added to still live.
  registrations_.clear();
  if (controller_) controller_->Close();
  // Whoever waits for the view hears that it will not come.
  auto pending = std::move(pending_);
  const std::string gone = "closed";
  for (auto& task : pending) task(&gone);
}

void WebView::when_ready(std::function<void(const std::string* error)> task) {
  if (state_ == State::ready) return task(nullptr);
  if (state_ == State::missing) return task(&error_);
  pending_.push_back(std::move(task));
}

void WebView::give_up(const std::string& cause, bool runtime_missing) {
  state_ = State::missing;
  error_ = runtime_missing ? "the Microsoft Edge WebView2 Runtime is not installed" : cause;
  log_line(runtime_missing ? "[lumaro] the Microsoft Edge WebView2 Runtime is missing (" + cause + ")"
                           : "[lumaro] web view: " + cause);
  // Tasks may create new ones; each sees the final state.
  auto pending = std::move(pending_);
  for (auto& task : pending) task(&error_);
  window_.show_runtime_missing();
}

void WebView::start() {
  // The loader is looked up at run time rather than linked: a machine (or a wine prefix) without
  // it gets the window with its explanation instead of a program that does not start at all.
  loader_ = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loader_ == nullptr)
    return give_up("load WebView2Loader.dll: " + hresult_cause(HRESULT_FROM_WIN32(GetLastError())), true);
  auto create = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr)
    return give_up("WebView2Loader.dll: no CreateCoreWebView2EnvironmentWithOptions", true);
  start([create](PCWSTR data_dir, ICoreWebView2EnvironmentOptions* options, EnvironmentCompleted* handler) {
    return create(nullptr, data_dir, options, handler);
  });
}

void WebView::start(const CreateEnvironment& create) {
  const std::wstring data_dir =
      window_.options().data_dir.empty() ? std::wstring() : window_.options().data_dir.wstring();
  ComPtr<ICoreWebView2EnvironmentOptions> options;
  options.Attach(static_cast<ICoreWebView2EnvironmentOptions*>(new EnvironmentOptions));
  auto on_created = callback<EnvironmentCompleted>(
      [self = std::weak_ptr(self_)](HRESULT result, ICoreWebView2Environment* environment) {
        if (auto view = self.lock()) (*view)->on_environment(result, environment);
        return S_OK;
      });
  const HRESULT started =
      create(data_dir.empty() ? nullptr : data_dir.c_str(), options.Get(), on_created.Get());
  if (FAILED(started)) on_environment(started, nullptr);
}

void WebView::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (state_ != State::starting) return;
  if (FAILED(result) || environment == nullptr) {
    const bool missing = result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return give_up("create environment: " + hresult_cause(result), missing);
  }
  environment_ = environment;
  auto on_created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self = std::weak_ptr(self_)](HRESULT result, ICoreWebView2Controller* controller) {
        if (auto view = self.lock()) {
          (*view)->on_controller(result, controller);
        } else if (SUCCEEDED(result) && controller != nullptr) {
          // Nobody will own it: closed now, its browser process and child window go with it.
          controller->Close();
        }
        return S_OK;
      });
  const HRESULT started = environment_->CreateCoreWebView2Controller(window_.hwnd(), on_created.Get());
  if (FAILED(started)) on_controller(started, nullptr);
}

std::string WebView::bootstrap_script() const {
  const std::string& secret = window_.app().app_channel_secret();
  std::string script =
      "(function () {\n"
      "  'use strict';\n"
      "  var webview = window.chrome && window.chrome.webview;\n"
      "  var send = webview && typeof webview.postMessage === 'function' ? webview.postMessage.bind(webview) "
      ": null;\n"
      "  var secret = " +
      js_string(secret) +
      ";\n"
      "  var ProxyOf = Proxy;\n"
      "  var freeze = Object.freeze;\n"
      "  var handler = freeze({ postMessage: function (text) {\n"
      "    if (send !== null && window.top === window.self && typeof text === 'string') send(secret + '\\n' "
      "+ text);\n"
      "  } });\n"
      "  var webkit = freeze({ messageHandlers: freeze({ " +
      std::string(kAppMessageChannel) +
      ": handler }) });\n"
      "  function appWindow() {\n"
      "    return new ProxyOf(window, {\n"
      "      get: function (target, key) { return key === 'webkit' ? webkit : target[key]; },\n"
      "      set: function (target, key, value) { target[key] = value; return true; }\n"
      "    });\n"
      "  }\n"
      "  Object.defineProperty(window, " +
      js_string(kAppWorldProperty) +
      ", { value: function (key) { return key === secret ? appWindow() : undefined; },\n"
      "    writable: false, configurable: false, enumerable: false });\n";
  for (const UserScript& user_script : window_.options().scripts) {
    if (user_script.world != ScriptWorld::app) continue;
    if (user_script.frames == UserScript::Frames::main_only) script += "  if (window.top === window.self)\n";
    script += "  (function (window) {\n" + user_script.source + "\n  })(appWindow());\n";
  }
  script += "})();\n";
  return script;
}

std::string WebView::wrap_app_script(const std::string& source) const {
  return "(function () {\n  'use strict';\n  var world = window." + std::string(kAppWorldProperty) +
         " && window." + kAppWorldProperty + "(" + js_string(window_.app().app_channel_secret()) +
         ");\n  if (!world) return;\n  (function (window) {\n" + source + "\n  })(world);\n})();\n";
}

void WebView::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (state_ != State::starting) return;
  if (FAILED(result) || controller == nullptr)
    return give_up("create controller: " + hresult_cause(result), false);
  controller_ = controller;
  if (FAILED(controller_->get_CoreWebView2(&view_)) || !view_) return give_up("no CoreWebView2", false);

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->get_Settings(&settings))) {
    settings->put_IsWebMessageEnabled(TRUE);
    // Nothing of the application is offered to pages as host objects.
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    ComPtr<ICoreWebView2Settings2> settings2;
    if (!window_.options().user_agent.empty() && SUCCEEDED(settings.As(&settings2)))
      settings2->put_UserAgent(widen(window_.options().user_agent).c_str());
    // The view covers the window's client area, so the window never hears the pointer over the
    // chrome bar: the engine moves the window itself over the bar's filler, which the chrome
    // script marks `app-region: drag` (and maximises it on a double click there).
    ComPtr<ICoreWebView2Settings9> settings9;
    if (SUCCEEDED(settings.As(&settings9))) settings9->put_IsNonClientRegionSupportEnabled(TRUE);
  }
  // The channel's script first: it must run before any other script of a document.
  view_->AddScriptToExecuteOnDocumentCreated(widen(bootstrap_script()).c_str(), nullptr);
  for (const UserScript& user_script : window_.options().scripts) {
    if (user_script.world != ScriptWorld::page) continue;
    std::string source = user_script.source;
    if (user_script.frames == UserScript::Frames::main_only)
      source = "if (window.top === window.self) {\n" + source + "\n}";
    view_->AddScriptToExecuteOnDocumentCreated(widen(source).c_str(), nullptr);
  }
  view_->AddWebResourceRequestedFilter(L"lumaro://localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  register_events();

  if (bounds_) controller_->put_Bounds(*bounds_);
  // A zoom asked for while the view was starting (the remembered one) applies from its first page.
  if (zoom_ != 1.0) controller_->put_ZoomFactor(zoom_);
  controller_->put_IsVisible(visible_ ? TRUE : FALSE);
  state_ = State::ready;
  if (!window_.options().page.empty()) (void)navigate(window_.options().page);
  auto pending = std::move(pending_);
  for (auto& task : pending) task(nullptr);
}

void WebView::register_events() {
  const WebViewCallbacks& callbacks = window_.options().callbacks;
  EventRegistrationToken token{};

  auto navigation_starting = [this, &callbacks](bool main_frame) {
    return [this, &callbacks, main_frame](auto*, ICoreWebView2NavigationStartingEventArgs* args) {
      LPWSTR uri = nullptr;
      args->get_Uri(&uri);
      const std::string url = take_string(uri);
      if (callbacks.navigation && !callbacks.navigation(url)) {
        args->put_Cancel(TRUE);
        return S_OK;
      }
      if (main_frame) {
        args->get_NavigationId(&navigation_);
        navigation_url_ = url;
        window_.dispatch_page_load(PageLoadEvent::started, url);
      }
      return S_OK;
    };
  };
  view_->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(navigation_starting(true)).Get(), &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_NavigationStarting, token);
  view_->add_FrameNavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(navigation_starting(false)).Get(), &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_FrameNavigationStarting, token);

  view_->add_ContentLoading(
      callback<ICoreWebView2ContentLoadingEventHandler>([this, &callbacks](
                                                            ICoreWebView2* sender,
                                                            ICoreWebView2ContentLoadingEventArgs*) {
        LPWSTR source = nullptr;
        sender->get_Source(&source);
        const std::string url = take_string(source);
        if (callbacks.main_frame_committed) callbacks.main_frame_committed(url);
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_ContentLoading, token);

  view_->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>(
          [this, &callbacks](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            LPWSTR source = nullptr;
            sender->get_Source(&source);
            const std::string url = take_string(source);
            if (success) {
              window_.dispatch_page_load(PageLoadEvent::finished, url);
              if (callbacks.page_drawn) callbacks.page_drawn(window_);
              return S_OK;
            }
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_WebErrorStatus(&status);
            // A load that a newer navigation or a refused navigation replaced did not fail.
            if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) return S_OK;
            if (!callbacks.load_failed) return S_OK;
            LoadError failure;
            failure.url = navigation_url_.empty() ? url : navigation_url_;
            failure.kind = load_error_kind(status);
            if (failure.kind == LoadError::Kind::tls) failure.certificate = certificate_problems(status);
            failure.detail = web_error_name(status);
            callbacks.load_failed(window_, failure);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_NavigationCompleted, token);

  view_->add_NewWindowRequested(
      callback<ICoreWebView2NewWindowRequestedEventHandler>(
          [&callbacks](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // No second window is ever opened: the program decides where the address goes.
            args->put_Handled(TRUE);
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string url = take_string(uri);
            if (callbacks.new_window) callbacks.new_window(url);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_NewWindowRequested, token);

  view_->add_PermissionRequested(
      callback<ICoreWebView2PermissionRequestedEventHandler>(
          [&callbacks](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            COREWEBVIEW2_PERMISSION_KIND kind{};
            args->get_PermissionKind(&kind);
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string origin = take_string(uri);
            Permission permission = Permission::other;
            if (kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS) permission = Permission::notifications;
            if (kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA ||
                kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE)
              permission = Permission::media;
            ComPtr<ICoreWebView2Deferral> deferral;
            if (permission == Permission::other || !callbacks.permission ||
                FAILED(args->GetDeferral(&deferral))) {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
              return S_OK;
            }
            // Answered once, perhaps after a question to the user; a request dropped unanswered is
            // denied.
            struct Pending {
              ComPtr<ICoreWebView2PermissionRequestedEventArgs> args;
              ComPtr<ICoreWebView2Deferral> deferral;
              void answer(bool allow) {
                if (!deferral) return;
                args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                      : COREWEBVIEW2_PERMISSION_STATE_DENY);
                std::exchange(deferral, nullptr)->Complete();
              }
              ~Pending() { answer(false); }
            };
            auto pending = std::make_shared<Pending>(args, deferral);
            callbacks.permission({permission, origin, [pending](bool allow) { pending->answer(allow); }});
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_PermissionRequested, token);

  view_->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          [this, &callbacks](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (!callbacks.app_message) return S_OK;
            LPWSTR text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
            const std::string message = take_string(text);
            LPWSTR from = nullptr, shown = nullptr;
            args->get_Source(&from);
            sender->get_Source(&shown);
            if (take_string(from) != take_string(shown)) return S_OK;
            const std::string prefix = window_.app().app_channel_secret() + "\n";
            if (prefix.size() < 33 || !message.starts_with(prefix)) return S_OK;
            callbacks.app_message(message.substr(prefix.size()));
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_WebMessageReceived, token);

  view_->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve_app_page(args);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_WebResourceRequested, token);

  view_->add_ProcessFailed(
      callback<ICoreWebView2ProcessFailedEventHandler>([this, &callbacks](
                                                           ICoreWebView2*,
                                                           ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        // Only the page's own process leaves the view blank.
        if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
            kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
          return S_OK;
        ProcessEnd how = ProcessEnd::crashed;
        ComPtr<ICoreWebView2ProcessFailedEventArgs2> args2;
        COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
        if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&args2))) && SUCCEEDED(args2->get_Reason(&reason))) {
          if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY)
            how = ProcessEnd::out_of_memory;
          else if (reason != COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED)
            how = ProcessEnd::other;
        }
        if (callbacks.web_process_terminated) callbacks.web_process_terminated(window_, how);
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_ProcessFailed, token);

  controller_->add_AcceleratorKeyPressed(
      callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          [&callbacks](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            args->get_KeyEventKind(&kind);
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || !callbacks.shortcut) return S_OK;
            UINT key = 0;
            args->get_VirtualKey(&key);
            const bool control = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
            std::optional<Shortcut> shortcut;
            if (key == VK_F5 || (control && key == 'R')) shortcut = Shortcut::refresh;
            if (control && key == 'W') shortcut = Shortcut::hide;
            if (control && key == 'Q') shortcut = Shortcut::quit;
            if (control && (key == VK_OEM_PLUS || key == VK_ADD)) shortcut = Shortcut::zoom_in;
            if (control && (key == VK_OEM_MINUS || key == VK_SUBTRACT)) shortcut = Shortcut::zoom_out;
            if (control && (key == '0' || key == VK_NUMPAD0)) shortcut = Shortcut::zoom_reset;
            // Ctrl+P stays the engine's own: WebView2 opens its print preview for it.
            if (!shortcut) return S_OK;
            args->put_Handled(TRUE);
            callbacks.shortcut(*shortcut);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(controller_, &ICoreWebView2Controller::remove_AcceleratorKeyPressed, token);

  // Every change of the zoom, the engine's own (Ctrl and the mouse wheel) included, is the window's
  // to report.
  controller_->add_ZoomFactorChanged(
      callback<ICoreWebView2ZoomFactorChangedEventHandler>([this](ICoreWebView2Controller* sender,
                                                                  IUnknown*) {
        double factor = zoom_;
        if (SUCCEEDED(sender->get_ZoomFactor(&factor))) zoom_ = factor;
        WindowEvent event;
        event.kind = WindowEvent::Kind::zoom_changed;
        window_.dispatch(event);
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(controller_, &ICoreWebView2Controller::remove_ZoomFactorChanged, token);

  // Web notifications of pages whose permission was granted: the program shows them as its own.
  ComPtr<ICoreWebView2_24> view24;
  if (SUCCEEDED(view_.As(&view24))) {
    view24->add_NotificationReceived(
        callback<ICoreWebView2NotificationReceivedEventHandler>(
            [this, &callbacks](ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs* args) {
              ComPtr<ICoreWebView2Notification> notification;
              if (!callbacks.web_notification || FAILED(args->get_Notification(&notification)) ||
                  !notification)
                return S_OK;
              args->put_Handled(TRUE);
              std::erase_if(notifications_, [](const auto& entry) { return entry.second.closed; });
              WebNotification shown;
              shown.id = ++last_notification_;
              LPWSTR text = nullptr;
              if (SUCCEEDED(notification->get_Title(&text))) shown.title = take_string(text);
              if (SUCCEEDED(notification->get_Body(&text))) shown.body = take_string(text);
              if (SUCCEEDED(notification->get_Tag(&text))) shown.tag = take_string(text);
              EventRegistrationToken close_token{};
              notification->add_CloseRequested(
                  callback<ICoreWebView2NotificationCloseRequestedEventHandler>(
                      [this, &callbacks, id = shown.id](ICoreWebView2Notification*, IUnknown*) {
                        auto found = notifications_.find(id);
                        if (found == notifications_.end() || found->second.closed) return S_OK;
                        found->second.closed = true;
                        found->second.notification->ReportClosed();
                        if (callbacks.web_notification_closed) callbacks.web_notification_closed(id);
                        return S_OK;
                      })
                      .Get(),
                  &close_token);
              notifications_[shown.id] = {
                  notification,
                  EventRegistration(notification, &ICoreWebView2Notification::remove_CloseRequested,
                                    close_token)};
              notification->ReportShown();
              callbacks.web_notification(shown);
              return S_OK;
            })
            .Get(),
        &token);
    registrations_.emplace_back(view24, &ICoreWebView2_24::remove_NotificationReceived, token);
  }

  ComPtr<ICoreWebView2_4> view4;
  if (SUCCEEDED(view_.As(&view4))) {
    view4->add_DownloadStarting(
        callback<ICoreWebView2DownloadStartingEventHandler>(
            [this, &callbacks](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
              ComPtr<ICoreWebView2DownloadOperation> operation;
              args->get_DownloadOperation(&operation);
              LPWSTR text = nullptr;
              std::string url;
              if (operation && SUCCEEDED(operation->get_Uri(&text))) url = take_string(text);
              std::string proposed;
              if (SUCCEEDED(args->get_ResultFilePath(&text))) proposed = take_string(text);
              std::string path =
                  callbacks.download_requested ? callbacks.download_requested({url, proposed}) : "";
              if (path.empty() || !operation) {
                // Never the engine's own choice of a place: that could replace a file.
                args->put_Cancel(TRUE);
                return S_OK;
              }
              // The file exists already: the program reserved the name by creating it.
              args->put_ResultFilePath(widen(path).c_str());
              // The program reports downloads itself; the engine's own panel stays closed.
              args->put_Handled(TRUE);
              // Watches of downloads that have ended go now, outside their own handlers.
              std::erase_if(downloads_, [](const auto& watch) { return watch->finished; });
              auto watch = std::make_shared<DownloadWatch>();
              EventRegistrationToken state_token{};
              operation->add_StateChanged(
                  callback<ICoreWebView2StateChangedEventHandler>([&callbacks, url,
                                                                   weak =
                                                                       std::weak_ptr<DownloadWatch>(watch)](
                                                                      ICoreWebView2DownloadOperation* changed,
                                                                      IUnknown*) {
                    auto watch = weak.lock();
                    COREWEBVIEW2_DOWNLOAD_STATE state{};
                    changed->get_State(&state);
                    if (!watch || watch->finished || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS)
                      return S_OK;
                    watch->finished = true;
                    DownloadFinished finished;
                    finished.url = url;
                    LPWSTR result = nullptr;
                    if (SUCCEEDED(changed->get_ResultFilePath(&result))) finished.path = take_string(result);
                    finished.success = state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
                    if (callbacks.download_finished) callbacks.download_finished(finished);
                    return S_OK;
                  }).Get(),
                  &state_token);
              watch->registration = EventRegistration(
                  operation, &ICoreWebView2DownloadOperation::remove_StateChanged, state_token);
              downloads_.push_back(std::move(watch));
              return S_OK;
            })
            .Get(),
        &token);
    registrations_.emplace_back(view4, &ICoreWebView2_4::remove_DownloadStarting, token);
  }
}

void WebView::serve_app_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request))) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  std::string path = take_string(uri);
  if (!path.starts_with(kAppPageOrigin)) return;
  path.erase(0, kAppPageOrigin.size());
  // The query and the fragment belong to the page, not to the file.
  path = path.substr(0, path.find_first_of("?#"));
  const auto& pages = window_.app().context().pages;
  auto it = pages.find(path);
  ComPtr<IStream> body;
  int status = 404;
  const wchar_t* reason = L"Not Found";
  std::wstring headers = L"Content-Type: text/plain";
  if (it != pages.end()) {
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(it->second.data()),
                                  static_cast<UINT>(it->second.size())));
    status = 200;
    reason = L"OK";
    headers = path.ends_with(".html") ? L"Content-Type: text/html; charset=utf-8"
                                      : L"Content-Type: application/octet-stream";
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(
          environment_->CreateWebResourceResponse(body.Get(), status, reason, headers.c_str(), &response)))
    args->put_Response(response.Get());
}

Status WebView::navigate(const std::string& url) {
  if (state_ == State::missing) return not_available(error_);
  if (state_ == State::starting) {
    // The view is still being created; the last address asked for is loaded once it is there.
    when_ready([this, url](const std::string* error) {
      if (error == nullptr) (void)navigate(url);
    });
    return ok();
  }
  const HRESULT result = view_->Navigate(widen(resolve_page(url)).c_str());
  if (FAILED(result)) return fail_hr("navigate", result);
  return ok();
}

Status WebView::reload() {
  if (state_ == State::missing) return not_available(error_);
  if (state_ == State::starting) return ok();
  const HRESULT result = view_->Reload();
  if (FAILED(result)) return fail_hr("reload", result);
  return ok();
}

Status WebView::evaluate_script(const std::string& script, ScriptWorld world) {
  if (state_ == State::missing) return not_available(error_);
  const std::string source = world == ScriptWorld::app ? wrap_app_script(script) : script;
  if (state_ == State::starting) {
    when_ready([this, source](const std::string* error) {
      if (error == nullptr) view_->ExecuteScript(widen(source).c_str(), nullptr);
    });
    return ok();
  }
  const HRESULT result = view_->ExecuteScript(widen(source).c_str(), nullptr);
  if (FAILED(result)) return fail_hr("evaluate script", result);
  return ok();
}

Status WebView::click_notification(uint64_t id) {
  auto found = notifications_.find(id);
  if (found == notifications_.end() || found->second.closed)
    return fail("notification click", "the page's notification is gone");
  if (FAILED(found->second.notification->ReportClicked()))
    return fail("notification click", "ReportClicked failed");
  return ok();
}

Status WebView::zoom(Zoom how) {
  if (state_ == State::missing) return not_available(error_);
  zoom_ = zoom_after(zoom_, how);
  if (controller_) controller_->put_ZoomFactor(zoom_);
  return ok();
}

Status WebView::set_zoom_factor(double factor) {
  if (state_ == State::missing) return not_available(error_);
  zoom_ = factor;
  if (controller_) controller_->put_ZoomFactor(zoom_);
  return ok();
}

void WebView::clear_browsing_data(std::function<void(Status)> done) {
  when_ready([this, done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(not_available(*error));
    ComPtr<ICoreWebView2_13> view13;
    ComPtr<ICoreWebView2Profile> profile;
    ComPtr<ICoreWebView2Profile2> profile2;
    if (FAILED(view_.As(&view13)) || FAILED(view13->get_Profile(&profile)) || FAILED(profile.As(&profile2)))
      return done(fail("clear browsing data", "the runtime is too old"));
    auto finished = callback<ICoreWebView2ClearBrowsingDataCompletedHandler>([done](HRESULT result) {
      done(FAILED(result) ? Status(fail_hr("clear browsing data", result)) : ok());
      return S_OK;
    });
    const HRESULT started = profile2->ClearBrowsingDataAll(finished.Get());
    if (FAILED(started)) done(fail_hr("clear browsing data", started));
  });
}

void WebView::list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) {
  when_ready([this, done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(not_available(*error));
    auto manager = cookie_manager_of(view_);
    if (!manager) return done(fail("cookie manager", "the runtime is too old"));
    // An empty address lists every cookie of the profile.
    auto listed = callback<ICoreWebView2GetCookiesCompletedHandler>(
        [done](HRESULT result, ICoreWebView2CookieList* list) {
          if (FAILED(result) || list == nullptr) {
            done(fail(hresult_cause(result)));
            return S_OK;
          }
          std::vector<WebViewCookie> cookies;
          UINT32 count = 0;
          list->get_Count(&count);
          for (UINT32 i = 0; i < count; ++i) {
            ComPtr<ICoreWebView2Cookie> cookie;
            if (SUCCEEDED(list->GetValueAtIndex(i, &cookie)) && cookie)
              cookies.push_back(to_webview_cookie(cookie.Get()));
          }
          done(std::move(cookies));
          return S_OK;
        });
    const HRESULT started = (*manager)->GetCookies(L"", listed.Get());
    if (FAILED(started)) done(fail(hresult_cause(started)));
  });
}

Result<ComPtr<ICoreWebView2CookieManager>> cookie_manager_of(const ComPtr<ICoreWebView2>& view) {
  ComPtr<ICoreWebView2_2> view2;
  if (const HRESULT result = view.As(&view2); FAILED(result)) return fail_hr("ICoreWebView2_2", result);
  ComPtr<ICoreWebView2CookieManager> manager;
  const HRESULT result = view2->get_CookieManager(&manager);
  if (FAILED(result)) return fail_hr("CookieManager", result);
  if (!manager) return fail("CookieManager", "none returned");
  return manager;
}

Status add_cookie(ICoreWebView2CookieManager& manager, const WebViewCookie& cookie) {
  const auto failed = [&](std::string_view step, HRESULT result) {
    return cookie_step_failure(step, cookie.name, hresult_cause(result));
  };
  ComPtr<ICoreWebView2Cookie> made;
  HRESULT result = manager.CreateCookie(widen(cookie.name).c_str(), widen(cookie.value).c_str(),
                                        widen(cookie.domain.value_or("")).c_str(),
                                        widen(cookie.path.value_or("/")).c_str(), &made);
  if (FAILED(result)) return failed("CreateCookie", result);
  if (!made) return cookie_step_failure("CreateCookie", cookie.name, "no cookie returned");
  // Without an expiry the cookie lasts the session, which is what a new cookie is.
  if (cookie.expiry == WebViewCookie::Expiry::at &&
      FAILED(result = made->put_Expires(static_cast<double>(cookie.expires_unix))))
    return failed("SetExpires", result);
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
  when_ready([this, cookies = std::move(cookies), done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(fail("CoreWebView2", *error));
    auto manager = cookie_manager_of(view_);
    if (!manager) return done(fail(manager.error()));
    std::vector<Status> statuses;
    for (const WebViewCookie& cookie : cookies) statuses.push_back(add_cookie(*manager->Get(), cookie));
    done(std::move(statuses));
  });
}

void WebView::delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) {
  when_ready([this, cookie, done = std::move(done)](const std::string* error) {
    if (error != nullptr) return done(not_available(*error));
    auto manager = cookie_manager_of(view_);
    if (!manager) return done(fail("no cookie manager"));
    const HRESULT result = (*manager)->DeleteCookiesWithDomainAndPath(
        widen(cookie.name).c_str(), widen(cookie.domain.value_or("")).c_str(),
        widen(cookie.path.value_or("/")).c_str());
    done(FAILED(result) ? Status(fail(hresult_cause(result))) : ok());
  });
}

void WebView::set_bounds(RECT bounds) {
  bounds_ = bounds;
  if (controller_) controller_->put_Bounds(bounds);
}

void WebView::set_visible(bool visible) {
  visible_ = visible;
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WebView::set_background(Rgba colour) {
  ComPtr<ICoreWebView2Controller2> controller2;
  if (!controller_ || FAILED(controller_.As(&controller2))) return;
  // The engine takes a background either opaque or fully transparent.
  COREWEBVIEW2_COLOR value{static_cast<BYTE>(colour.alpha == 0 ? 0 : 255), colour.red, colour.green,
                           colour.blue};
  controller2->put_DefaultBackgroundColor(value);
}

void WebView::move_focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

}  // namespace lumaro::shell::win
