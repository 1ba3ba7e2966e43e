// Start-up of the web view: the loader, the environment and the controller, the scripts every
// document gets, and what happens when any of it fails, now or later.
//
// The order matters to the page: the first navigation (the loading page) goes only after every
// document-creation script has been added, since AddScriptToExecuteOnDocumentCreated completes
// asynchronously and applies only to documents created after it completed; a page loaded before
// would come without the window chrome, so the window could be neither moved nor closed.
#include "shell/win/win_webview.h"

#include "base/log.h"
#include "base/wide.h"
#include "shell/win/ui_timer.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using EnvironmentCompleted = ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

constexpr const char* kRuntimeMissing = "the Microsoft Edge WebView2 Runtime is not installed";

// The runtime version of the SDK the program was built with, which the SDK's own header names
// (CORE_WEBVIEW_TARGET_PRODUCT_VERSION); the build takes it from there.
#ifndef LUMARO_WEBVIEW2_TARGET_VERSION
#error "LUMARO_WEBVIEW2_TARGET_VERSION is set by shell/win/CMakeLists.txt from the WebView2 SDK"
#endif

class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  EnvironmentOptions() : scheme_(make_app_scheme_registration()) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_to_engine(L"", value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy_to_engine(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  // The runtime must be at least as new as the SDK this was built with.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_to_engine(L"" LUMARO_WEBVIEW2_TARGET_VERSION, value);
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

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options() {
  ComPtr<ICoreWebView2EnvironmentOptions> options;
  options.Attach(static_cast<ICoreWebView2EnvironmentOptions*>(new EnvironmentOptions));
  return options;
}

StartFailure classify_start_failure(HRESULT result) {
  // CreateCoreWebView2EnvironmentWithOptions: "If WebView2 Runtime is not installed, returns
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)".
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return StartFailure::runtime_missing;
  // The browser process of the program's previous run still holds the data folder while it ends
  // (a restart right after an exit, as an update's installer does it): the engine answers that it
  // is busy or in the wrong state, and a moment later it is not.
  if (result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE) || result == HRESULT_FROM_WIN32(ERROR_BUSY))
    return StartFailure::transient;
  return StartFailure::fatal;
}

void WebView::start() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // The loader is looked up at run time rather than linked: a machine (or a wine prefix) without
  // it gets the window with its explanation instead of a program that does not start at all.
  loader_ = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loader_ == nullptr)
    return give_up("load WebView2Loader.dll: " + hresult_cause(HRESULT_FROM_WIN32(GetLastError())),
                   StartFailure::runtime_missing);
  auto create = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr)
    return give_up("WebView2Loader.dll: no CreateCoreWebView2EnvironmentWithOptions",
                   StartFailure::runtime_missing);
  start([create](PCWSTR data_dir, ICoreWebView2EnvironmentOptions* options, EnvironmentCompleted* handler) {
    return create(nullptr, data_dir, options, handler);
  });
}

void WebView::start(const CreateEnvironment& create) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  create_ = create;
  create_environment();
}

void WebView::create_environment() {
  state_ = State::starting;
  const std::wstring data_dir =
      window_.options().data_dir.empty() ? std::wstring() : window_.options().data_dir.wstring();
  // Completions hold the view weakly: one that arrives after the view is gone finds nobody.
  auto on_created = callback<EnvironmentCompleted>(
      [self = std::weak_ptr(self_)](HRESULT result, ICoreWebView2Environment* environment) {
        if (auto view = self.lock()) (*view)->on_environment(result, environment);
        return S_OK;
      });
  const HRESULT started = create_(data_dir.empty() ? nullptr : data_dir.c_str(),
                                  make_environment_options().Get(), on_created.Get());
  if (FAILED(started)) on_environment(started, nullptr);
}

void WebView::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ != State::starting) return;
  if (FAILED(result) || environment == nullptr)
    return start_failed("create environment", FAILED(result) ? result : E_POINTER);
  environment_ = environment;
  auto on_created = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self = std::weak_ptr(self_), environment = environment_](HRESULT result,
                                                                ICoreWebView2Controller* controller) {
        auto view = self.lock();
        // Only the environment it was asked of still counts: a controller of an engine that has
        // been replaced since, or of a view that is gone, is closed; its browser process and
        // child window go with it.
        if (view && (*view)->environment_ == environment) {
          (*view)->on_controller(result, controller);
        } else if (SUCCEEDED(result) && controller != nullptr) {
          controller->Close();
        }
        return S_OK;
      });
  const HRESULT started = environment_->CreateCoreWebView2Controller(window_.hwnd(), on_created.Get());
  if (FAILED(started)) on_controller(started, nullptr);
}

void WebView::start_failed(std::string_view operation, HRESULT result) {
  const std::string cause = std::string(operation) + ": " + hresult_cause(result);
  const StartFailure kind = classify_start_failure(result);
  if (kind == StartFailure::transient && start_attempt_ < kStartRetries) {
    ++start_attempt_;
    log_line("[lumaro] web view: " + cause + "; trying again (" + std::to_string(start_attempt_) + " of " +
             std::to_string(kStartRetries) + ")");
    environment_.Reset();
    run_after(kStartRetryPause, [self = std::weak_ptr(self_)] {
      if (auto view = self.lock()) (*view)->create_environment();
    });
    return;
  }
  give_up(cause, kind);
}

void WebView::give_up(const std::string& cause, StartFailure kind) {
  close_engine();
  state_ = State::missing;
  const bool runtime_missing = kind == StartFailure::runtime_missing;
  error_ = runtime_missing ? kRuntimeMissing : cause;
  log_line(runtime_missing ? "[lumaro] the Microsoft Edge WebView2 Runtime is missing (" + cause + ")"
                           : "[lumaro] web view: " + cause);
  // Tasks may create new ones; each sees the final state.
  auto pending = std::move(pending_);
  for (auto& task : pending) task(&error_);
  if (runtime_missing) {
    window_.show_runtime_missing();
  } else {
    window_.show_web_view_failed(cause);
  }
}

void WebView::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ != State::starting) return;
  if (FAILED(result) || controller == nullptr)
    return start_failed("create controller", FAILED(result) ? result : E_POINTER);
  controller_ = controller;
  if (const HRESULT got = controller_->get_CoreWebView2(&view_); FAILED(got) || !view_) {
    controller_->Close();
    controller_.Reset();
    return give_up("CoreWebView2: " + hresult_cause(FAILED(got) ? got : E_POINTER), StartFailure::fatal);
  }
  start_attempt_ = 0;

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
  register_events();

  if (bounds_) controller_->put_Bounds(*bounds_);
  // A zoom asked for while the view was starting (the remembered one) applies from its first page.
  if (zoom_ != 1.0) controller_->put_ZoomFactor(zoom_);
  controller_->put_IsVisible(visible_ ? TRUE : FALSE);
  if (memory_low_) apply_memory_target();
  state_ = State::registering;
  add_document_scripts();
}

void WebView::add_document_scripts() {
  // The channel's script first: it must run before any other script of a document.
  std::vector<std::string> scripts{bootstrap_script()};
  for (const UserScript& user_script : window_.options().scripts) {
    if (user_script.world != ScriptWorld::page) continue;
    std::string source = user_script.source;
    if (user_script.frames == UserScript::Frames::main_only)
      source = "if (window.top === window.self) {\n" + source + "\n}";
    scripts.push_back(std::move(source));
  }
  scripts_pending_ = static_cast<int>(scripts.size());
  for (const std::string& source : scripts) {
    auto added = callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        [self = std::weak_ptr(self_), view = view_](HRESULT result, LPCWSTR) {
          auto live = self.lock();
          if (!live || (*live)->view_ != view || (*live)->state_ != State::registering) return S_OK;
          WebView& web_view = **live;
          // A script that could not be added is missing from every page; the page still loads.
          if (FAILED(result))
            log_line("[lumaro] web view: AddScriptToExecuteOnDocumentCreated: " + hresult_cause(result));
          if (--web_view.scripts_pending_ == 0) web_view.became_ready();
          return S_OK;
        });
    const HRESULT started = view_->AddScriptToExecuteOnDocumentCreated(widen(source).c_str(), added.Get());
    if (FAILED(started)) {
      log_line("[lumaro] web view: AddScriptToExecuteOnDocumentCreated: " + hresult_cause(started));
      if (--scripts_pending_ == 0) became_ready();
    }
  }
}

void WebView::became_ready() {
  state_ = State::ready;
  if (!window_.options().page.empty()) (void)navigate(window_.options().page);
  auto pending = std::move(pending_);
  for (auto& task : pending) task(nullptr);
}

void WebView::browser_process_exited() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: the view is closed for good, every
  // later call on it fails; a new environment and controller are the only way back.
  const auto now = std::chrono::steady_clock::now();
  while (!browser_restarts_.empty() && now - browser_restarts_.front() > kBrowserRestartWindow)
    browser_restarts_.pop_front();
  if (static_cast<int>(browser_restarts_.size()) >= kBrowserRestarts) {
    return give_up("the WebView2 browser process ended " + std::to_string(kBrowserRestarts + 1) +
                       " times within a minute",
                   StartFailure::fatal);
  }
  browser_restarts_.push_back(now);
  log_line("[lumaro] web view: the WebView2 browser process ended; starting it again");
  close_engine();
  // Work asked for meanwhile waits for the new view, as at start.
  create_environment();
  if (auto client = window_.client()) client->on_restarted(window_);
}

void WebView::close_engine() {
  // Registrations first, while the objects they were added to still live.
  registrations_.clear();
  downloads_.clear();
  notifications_.clear();
  if (controller_) controller_->Close();
  controller_.Reset();
  view_.Reset();
  environment_.Reset();
  scripts_pending_ = 0;
}

}  // namespace lumaro::shell::win
