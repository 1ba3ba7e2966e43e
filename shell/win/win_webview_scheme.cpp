// The application's own pages: the lumaro: scheme, registered with the environment, and its
// answers, served from the executable through WebResourceRequested.
#include "shell/win/win_webview.h"

#include <shlwapi.h>

#include <cstring>

#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

// The registration of the application's own scheme, which the environment is created with (mingw
// cannot use the SDK's WRL-based helper class, so this small one stands in).
class CustomScheme final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return copy_to_engine(L"lumaro", name); }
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
};

}  // namespace

ComPtr<ICoreWebView2CustomSchemeRegistration> make_app_scheme_registration() {
  ComPtr<ICoreWebView2CustomSchemeRegistration> scheme;
  scheme.Attach(new CustomScheme);
  return scheme;
}

void WebView::register_app_pages() {
  EventRegistrationToken token{};
  view_->AddWebResourceRequestedFilter(L"lumaro://localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            serve_app_page(args);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_WebResourceRequested, token);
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

}  // namespace lumaro::shell::win
