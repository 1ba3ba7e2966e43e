// Navigations: NavigationStarting, the address fetched for real (WinHTTP, on a worker thread) or
// served through WebResourceRequested, redirects, SourceChanged, ContentLoading and
// NavigationCompleted, in the order the reference's "Navigation events for WebView2 apps" gives.
#include <algorithm>

#include "model.h"
// After windows.h, which model.h brings.
#include <winhttp.h>

namespace standin {
namespace {

// ---- the event args ------------------------------------------------------------------------

// ICoreWebView2HttpRequestHeaders: names compared without regard to case.
struct Headers : Object<Headers, ICoreWebView2HttpRequestHeadersVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2HttpRequestHeaders};
  static const ICoreWebView2HttpRequestHeadersVtbl& vtable();
  std::vector<std::pair<std::string, std::string>> list;
  // Scans in list order, so the first entry wins when a name occurs twice. A missing name gives an
  // empty string, the same as a header whose value is empty; GetHeader asks contains first to tell
  // the two apart.
  std::string get(const std::string& name) const {
    for (const auto& [key, value] : list)
      if (lower(key) == lower(name)) return value;
    return {};
  }
  bool contains(const std::string& name) const {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& entry) { return lower(entry.first) == lower(name); });
  }
};

const ICoreWebView2HttpRequestHeadersVtbl& Headers::vtable() {
  using H = ICoreWebView2HttpRequestHeaders;
  // Built once, on the first call, and shared by all Headers objects; the functions in it hold no
  // state and reach their object through of(This).
  static const ICoreWebView2HttpRequestHeadersVtbl table =
      make_vtable([](ICoreWebView2HttpRequestHeadersVtbl& v) {
        v.GetHeader = [](H* This, LPCWSTR name, LPWSTR* out) -> HRESULT {
          if (name == nullptr) return E_INVALIDARG;
          if (!of(This)->contains(utf8(name))) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
          return out_string(of(This)->get(utf8(name)), out);
        };
        v.Contains = [](H* This, LPCWSTR name, BOOL* out) -> HRESULT {
          if (out == nullptr || name == nullptr) return E_POINTER;
          *out = of(This)->contains(utf8(name));
          return S_OK;
        };
        // Drops each entry of that name, whatever its case, before appending. Setting "cookie"
        // over an entry "Cookie" therefore leaves one entry, spelled "cookie" and moved to the end
        // of the list.
        v.SetHeader = [](H* This, LPCWSTR name, LPCWSTR value) -> HRESULT {
          if (name == nullptr) return E_INVALIDARG;
          auto& list = of(This)->list;
          std::erase_if(list, [&](const auto& entry) { return lower(entry.first) == lower(utf8(name)); });
          list.emplace_back(utf8(name), utf8(value));
          return S_OK;
        };
        // Removing a name that is not in the list is no error: the answer is S_OK either way.
        v.RemoveHeader = [](H* This, LPCWSTR name) -> HRESULT {
          if (name == nullptr) return E_INVALIDARG;
          std::erase_if(of(This)->list,
                        [&](const auto& entry) { return lower(entry.first) == lower(utf8(name)); });
          return S_OK;
        };
      });
  return table;
}

// ICoreWebView2NavigationStartingEventArgs.
struct StartingArgs : Object<StartingArgs, ICoreWebView2NavigationStartingEventArgs3Vtbl> {
  // One table can answer for the three interfaces because each later one extends the one before
  // it, so the earlier methods keep their slots.
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2NavigationStartingEventArgs,
                                         &IID_ICoreWebView2NavigationStartingEventArgs2,
                                         &IID_ICoreWebView2NavigationStartingEventArgs3};
  static const ICoreWebView2NavigationStartingEventArgs3Vtbl& vtable();
  std::string uri;
  // Only cancel can be changed through the interface. raise_starting fills in the others before
  // the event and reads cancel once the handlers have returned.
  bool user_initiated = false, redirected = false, cancel = false, reload = false;
  UINT64 id = 0;
  Ref<Headers> headers = Headers::make();
};

const ICoreWebView2NavigationStartingEventArgs3Vtbl& StartingArgs::vtable() {
  using A = ICoreWebView2NavigationStartingEventArgs3;
  static const ICoreWebView2NavigationStartingEventArgs3Vtbl table =
      make_vtable([](ICoreWebView2NavigationStartingEventArgs3Vtbl& v) {
        v.get_Uri = [](A* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->uri, out); };
        v.get_IsUserInitiated = field<&StartingArgs::user_initiated>;
        v.get_IsRedirected = field<&StartingArgs::redirected>;
        v.get_RequestHeaders = [](A* This, ICoreWebView2HttpRequestHeaders** out) -> HRESULT {
          return of(This)->headers.give(out);
        };
        v.get_Cancel = field<&StartingArgs::cancel>;
        v.put_Cancel = [](A* This, BOOL cancel) -> HRESULT {
          of(This)->cancel = cancel != FALSE;
          return S_OK;
        };
        v.get_NavigationId = field<&StartingArgs::id>;
        // Only two kinds are told apart here: a reload, and anything else as a new document,
        // redirects of a first load included.
        v.get_NavigationKind = [](A* This, COREWEBVIEW2_NAVIGATION_KIND* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = of(This)->reload ? COREWEBVIEW2_NAVIGATION_KIND_RELOAD
                                  : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
          return S_OK;
        };
      });
  return table;
}

// ICoreWebView2ContentLoadingEventArgs.
struct LoadingArgs : Object<LoadingArgs, ICoreWebView2ContentLoadingEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2ContentLoadingEventArgs};
  static const ICoreWebView2ContentLoadingEventArgsVtbl& vtable();
  bool error_page = false;
  UINT64 id = 0;
};

const ICoreWebView2ContentLoadingEventArgsVtbl& LoadingArgs::vtable() {
  static const ICoreWebView2ContentLoadingEventArgsVtbl table =
      make_vtable([](ICoreWebView2ContentLoadingEventArgsVtbl& v) {
        v.get_IsErrorPage = field<&LoadingArgs::error_page>;
        v.get_NavigationId = field<&LoadingArgs::id>;
      });
  return table;
}

// ICoreWebView2SourceChangedEventArgs.
struct SourceArgs : Object<SourceArgs, ICoreWebView2SourceChangedEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2SourceChangedEventArgs};
  static const ICoreWebView2SourceChangedEventArgsVtbl& vtable();
  // commit raises SourceChanged only for a new document and leaves this default as it is.
  bool new_document = true;
};

const ICoreWebView2SourceChangedEventArgsVtbl& SourceArgs::vtable() {
  static const ICoreWebView2SourceChangedEventArgsVtbl table =
      make_vtable([](ICoreWebView2SourceChangedEventArgsVtbl& v) {
        v.get_IsNewDocument = field<&SourceArgs::new_document>;
      });
  return table;
}

// ICoreWebView2NavigationCompletedEventArgs and ...Args2 (HttpStatusCode).
struct CompletedArgs : Object<CompletedArgs, ICoreWebView2NavigationCompletedEventArgs2Vtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2NavigationCompletedEventArgs,
                                         &IID_ICoreWebView2NavigationCompletedEventArgs2};
  static const ICoreWebView2NavigationCompletedEventArgs2Vtbl& vtable();
  // The defaults describe a failure without an HTTP answer. cancelled relies on that: it sets only
  // status and id.
  bool success = false;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  UINT64 id = 0;
  int http_status = 0;
};

const ICoreWebView2NavigationCompletedEventArgs2Vtbl& CompletedArgs::vtable() {
  static const ICoreWebView2NavigationCompletedEventArgs2Vtbl table =
      make_vtable([](ICoreWebView2NavigationCompletedEventArgs2Vtbl& v) {
        v.get_IsSuccess = field<&CompletedArgs::success>;
        v.get_WebErrorStatus = field<&CompletedArgs::status>;
        v.get_NavigationId = field<&CompletedArgs::id>;
        v.get_HttpStatusCode = field<&CompletedArgs::http_status>;
      });
  return table;
}

// ICoreWebView2WebResourceRequest.
struct Request : Object<Request, ICoreWebView2WebResourceRequestVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2WebResourceRequest};
  static const ICoreWebView2WebResourceRequestVtbl& vtable();
  std::string uri, method = "GET";
  Ref<Headers> headers = Headers::make();
};

const ICoreWebView2WebResourceRequestVtbl& Request::vtable() {
  using R = ICoreWebView2WebResourceRequest;
  static const ICoreWebView2WebResourceRequestVtbl table =
      make_vtable([](ICoreWebView2WebResourceRequestVtbl& v) {
        v.get_Uri = [](R* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->uri, out); };
        // Changes this args object alone. The steps after the event take the address and the
        // method from view->current, not from here.
        v.put_Uri = [](R* This, LPCWSTR uri) -> HRESULT {
          of(This)->uri = utf8(uri);
          return S_OK;
        };
        v.get_Method = [](R* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->method, out); };
        v.put_Method = [](R* This, LPCWSTR method) -> HRESULT {
          of(This)->method = utf8(method);
          return S_OK;
        };
        // The stream is null with S_OK for each request, also for a POST that carries a body.
        v.get_Content = [](R*, IStream** out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = nullptr;
          return S_OK;
        };
        v.get_Headers = [](R* This, ICoreWebView2HttpRequestHeaders** out) -> HRESULT {
          return of(This)->headers.give(out);
        };
      });
  return table;
}

// ICoreWebView2WebResourceRequestedEventArgs: the response the program puts is read when the
// handler returns, or when its deferral completes.
struct ResourceArgs : Object<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs2Vtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2WebResourceRequestedEventArgs,
                                         &IID_ICoreWebView2WebResourceRequestedEventArgs2};
  static const ICoreWebView2WebResourceRequestedEventArgs2Vtbl& vtable();
  Ref<Request> request = Request::make();
  Ref<ICoreWebView2WebResourceResponse> response;
  // What to do once the answer is final. The function serve_through_program puts here holds a
  // reference to these very args, so the two keep each other alive until it is taken out; both
  // ways of finishing empty it before they run it.
  std::function<void()> on_deferral_complete;
  bool deferred = false;
};

const ICoreWebView2WebResourceRequestedEventArgs2Vtbl& ResourceArgs::vtable() {
  using A = ICoreWebView2WebResourceRequestedEventArgs2;
  static const ICoreWebView2WebResourceRequestedEventArgs2Vtbl table =
      make_vtable([](ICoreWebView2WebResourceRequestedEventArgs2Vtbl& v) {
        v.get_Request = [](A* This, ICoreWebView2WebResourceRequest** out) -> HRESULT {
          return of(This)->request.give(out);
        };
        // Until a response has been put, the caller gets S_OK and a null pointer, not an error.
        v.get_Response = [](A* This, ICoreWebView2WebResourceResponse** out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = nullptr;
          return of(This)->response ? of(This)->response.give(out) : S_OK;
        };
        v.put_Response = [](A* This, ICoreWebView2WebResourceResponse* response) -> HRESULT {
          of(This)->response = Ref<ICoreWebView2WebResourceResponse>(response);
          return S_OK;
        };
        // One deferral for each event: a second call gets kInvalidState. The flag stays set after
        // the deferral completes, and serve_through_program reads it after the raise to know that
        // finishing is no longer its own task.
        v.GetDeferral = [](A* This, ICoreWebView2Deferral** out) -> HRESULT {
          ResourceArgs* self = of(This);
          if (self->deferred) return kInvalidState;
          self->deferred = true;
          Ref<ResourceArgs> args(self);
          // The captured reference keeps the args, and the response put on them, alive after the
          // handler has returned. The exchange empties on_deferral_complete before calling it, so
          // completing twice runs the rest of the navigation once.
          auto deferral = Deferral::make([args] {
            if (auto done = std::exchange(args->on_deferral_complete, nullptr)) done();
          });
          return deferral.give(out);
        };
        v.get_ResourceContext = [](A*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
          return S_OK;
        };
      });
  return table;
}

// ---- HTTP ----------------------------------------------------------------------------------

struct HttpHandle {
  // Closes its handle at the end of the scope. fetch declares session, connection and request in
  // that order, so they close in reverse, the request first. Each must stay where it was built: a
  // copy would close the same handle a second time.
  HINTERNET handle = nullptr;
  ~HttpHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
};

// What a TLS failure was, from WINHTTP_CALLBACK_STATUS_SECURE_FAILURE's flags.
COREWEBVIEW2_WEB_ERROR_STATUS certificate_status(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED;
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED;
  return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
}

// Maps a WinHTTP error to the status the program sees. The specific certificate errors name their
// own reason; only the two general TLS errors need secure_flags, which on_status collected during
// the same request.
COREWEBVIEW2_WEB_ERROR_STATUS error_status(DWORD error, DWORD secure_flags) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
    case ERROR_WINHTTP_TIMEOUT:
      return COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return certificate_status(secure_flags);
    default:
      return COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR;
  }
}

// The context is the address of the secure_flags variable in fetch, set there as an option on the
// request handle. It is zero for a handle without that option, hence the test. Flags are added
// with OR, so a second notification does not wipe out the first.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr)
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(info);
}

}  // namespace

// Blocks until the whole body is read or a step fails, which is why fetch_over_http runs it on a
// worker thread. It works on its argument and its own locals only and touches no view. A caller
// must look at answered first: after a failure halfway, status, cookies and part of the body may
// already be filled in.
FetchResult fetch(const FetchRequest& request) {
  FetchResult result;
  // Must be called straight after the call that failed: GetLastError is read first, before another
  // Windows call can overwrite it.
  const auto failed = [&](DWORD secure_flags = 0) {
    result.win32_error = GetLastError();
    result.error = error_status(result.win32_error, secure_flags);
    return result;
  };
  std::wstring uri = wide(request.uri);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length that is not zero beside a null pointer asks WinHttpCrackUrl for that part. The
  // pointers it returns lead into uri and have no terminator of their own, so uri must stay
  // unchanged and each part is copied by its length.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(uri.c_str(), 0, 0, &parts)) return failed();
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra part holds the query and the fragment together: "/a" and "?b=1#top" join to
  // "/a?b=1#top", which the cut below makes "/a?b=1".
  path += std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment stays in the document: it is never sent.
  path = path.substr(0, path.find(L'#'));
  if (path.empty()) path = L"/";
  HttpHandle session{WinHttpOpen(wide(request.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.handle) return failed();
  // Milliseconds, in the order resolve, connect, send, receive: ten seconds each for the first
  // two, thirty for the others. Running out ends in ERROR_WINHTTP_TIMEOUT, which error_status maps
  // to TIMEOUT.
  WinHttpSetTimeouts(session.handle, 10000, 10000, 30000, 30000);
  HttpHandle connection{WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0)};
  if (!connection.handle) return failed();
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  HttpHandle http{WinHttpOpenRequest(connection.handle, wide(request.method).c_str(), path.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     secure ? WINHTTP_FLAG_SECURE : 0)};
  if (!http.handle) return failed();
  // With its own cookie handling on, WinHTTP would keep a second jar beside the environment's
  // CookieStore and could send cookies the store does not have. Both features must be off before
  // the request is sent.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(http.handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD secure_flags = 0;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secure_flags);
  // The context and the callback go in before the send, because the TLS handshake happens inside
  // WinHttpSendRequest and its failure is notified from there.
  WinHttpSetOption(http.handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(http.handle, on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  std::wstring headers;
  if (!request.cookies.empty()) headers += L"Cookie: " + wide(request.cookies) + L"\r\n";
  if (!request.content_type.empty()) headers += L"Content-Type: " + wide(request.content_type) + L"\r\n";
  // A header length of -1 tells WinHTTP to measure the terminated string itself. The body is
  // handed over whole, so the optional length and the total length are the same number.
  if (!WinHttpSendRequest(
          http.handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1),
          request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
          static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0))
    return failed(secure_flags);
  if (!WinHttpReceiveResponse(http.handle, nullptr)) return failed(secure_flags);
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(http.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  result.status = static_cast<int>(status);
  // The raw header block, read line by line: every Set-Cookie is kept, in order.
  size = 0;
  // Called without a buffer to learn the size: the call fails, but leaves the number of bytes
  // needed in size.
  WinHttpQueryHeaders(http.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    // Sizes are in bytes and wchar_t takes two: 200 bytes give 101 characters of room. On success
    // size no longer counts the terminator, so the resize below cuts the string to the text
    // itself.
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(http.handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      const std::string text = utf8(raw);
      size_t start = 0;
      // start moves past the line break before the colon test, so a skipped line still advances
      // the loop. The status line, as "HTTP/1.1 200 OK", and the empty line at the end have no
      // colon and are passed over.
      while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        // A value made of blanks only becomes empty, since find_first_not_of then gives npos and
        // everything is erased. Should Location come more than once, the last one is kept.
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "set-cookie") result.set_cookies.push_back(value);
        if (name == "location") result.location = value;
      }
    }
  }
  // Zero bytes available means the end of the body. A read may bring fewer bytes than were
  // announced, so only got bytes are appended, not the whole chunk.
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(http.handle, &available)) return failed(secure_flags);
    if (available == 0) break;
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!WinHttpReadData(http.handle, chunk.data(), available, &got)) return failed(secure_flags);
    result.body.append(chunk.data(), got);
  }
  // Set only here, after the last read: a connection that breaks off in the middle of the body
  // counts as no answer, whatever its status was.
  result.answered = true;
  return result;
}

namespace {

// An address a Location answer names, made absolute against the one it answered.
std::string resolve(const std::string& base, const std::string& location) {
  const size_t colon = location.find(':');
  const size_t slash = location.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return location;
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Only 401 and 407 have a web error status of their own here. A 404 or 500 comes out as UNKNOWN,
// and the program tells them apart by HttpStatusCode.
COREWEBVIEW2_WEB_ERROR_STATUS http_error_status(int status) {
  if (status == 401) return COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED;
  if (status == 407) return COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED;
  return COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
}

bool is_http(const std::string& uri) {
  const std::string low = lower(uri.substr(0, 8));
  return low.starts_with("http://") || low.starts_with("https://");
}

// ---- the steps of a navigation -------------------------------------------------------------

bool still_current(View* view, UINT64 id) {
  // Asked at the start of each posted step and again after an event is raised before going on,
  // since a handler may close the view or start another navigation. If navigation 3 is under way
  // and a handler starts 4, current->id is 4 and what is left of 3 stops here.
  return !view->dead() && view->current && view->current->id == id;
}

// NavigationCompleted, the last event of a navigation (a separate turn of the loop).
void complete(View* view, UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status) {
  // Holds the view until the posted step has run, even if the program lets go of it meanwhile.
  Ref<View> keep(view);
  post([keep, id, success, status, http_status] {
    View* view = keep.get();
    if (!still_current(view, id)) return;
    // Emptied before the event is raised: a handler that starts the next navigation must not find
    // this one still under way, or start_navigation would also report it as cancelled.
    view->current.reset();
    auto args = CompletedArgs::make();
    args->success = success;
    args->status = success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : status;
    args->id = id;
    args->http_status = http_status;
    log_event("NavigationCompleted", {{"uri", view->source},
                                      {"id", id},
                                      {"is_success", success},
                                      {"web_error_status", static_cast<int>(args->status)},
                                      {"http_status", http_status}});
    view->navigation_completed.raise(view->as<ICoreWebView2>(),
                                     args->as<ICoreWebView2NavigationCompletedEventArgs>());
  });
}

// A navigation that was cancelled or replaced before it committed: the page stays as it was.
void cancelled(View* view, UINT64 id) {
  // Leaves view->current alone, because by now it may hold the navigation that replaced this one.
  // The address logged is that of the page still shown, not the one that was given up.
  auto args = CompletedArgs::make();
  args->status = COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
  args->id = id;
  log_event("NavigationCompleted", {{"uri", view->source},
                                    {"id", id},
                                    {"is_success", false},
                                    {"web_error_status", static_cast<int>(args->status)},
                                    {"http_status", 0}});
  view->navigation_completed.raise(view->as<ICoreWebView2>(),
                                   args->as<ICoreWebView2NavigationCompletedEventArgs>());
}

// The new document: SourceChanged (when the address changes), ContentLoading, the document-creation
// scripts that had completed their add, then NavigationCompleted.
void commit(View* view, UINT64 id, int http_status, bool success, bool error_page,
            COREWEBVIEW2_WEB_ERROR_STATUS status) {
  // Callers must have checked still_current in the same step: current is read here without a test.
  Navigation navigation = *view->current;
  const std::string previous = view->source;
  // Changed before any event is raised, so handlers already find the new address. This holds for
  // an error page too, which stands under the address that failed.
  view->source = navigation.uri;
  view->renderer_gone = false;
  view->unresponsive = false;
  // An error page does not count as committed, so the last document that really loaded stays on
  // record.
  if (!error_page) view->last_committed = navigation;
  // Loading the address already shown, as a reload does, skips this event and goes straight on to
  // ContentLoading.
  if (view->source != previous) {
    auto args = SourceArgs::make();
    log_event("SourceChanged", {{"uri", view->source}, {"is_new_document", true}});
    view->source_changed.raise(view->as<ICoreWebView2>(), args->as<ICoreWebView2SourceChangedEventArgs>());
    // If the handler started another navigation, start_navigation has already posted the cancelled
    // completion for this id, so nothing more is raised for it here.
    if (!still_current(view, id)) return;
  }
  auto loading = LoadingArgs::make();
  loading->error_page = error_page;
  loading->id = id;
  log_event("ContentLoading", {{"uri", view->source}, {"id", id}, {"is_error_page", error_page}});
  view->content_loading.raise(view->as<ICoreWebView2>(), loading->as<ICoreWebView2ContentLoadingEventArgs>());
  if (!still_current(view, id)) return;
  // A script whose add has not completed yet is left out of this document; the next one created
  // after that takes it.
  Json scripts = Json::array();
  for (const DocumentScript& script : view->scripts)
    if (script.ready) scripts.push_back(script.id);
  log_event("DocumentCreated", {{"uri", view->source}, {"scripts", scripts}, {"is_error_page", error_page}});
  // complete only posts, so NavigationCompleted comes after the ContentLoading handlers have
  // returned.
  complete(view, id, success, status, http_status);
}

// Unlike a cancelled navigation, a failed one replaces the page: it commits an error page with
// HTTP status 0, and the normal events follow from there.
void fail(View* view, UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status, const std::string& why) {
  log_event("NavigationFailed", {{"uri", view->current->uri},
                                 {"id", id},
                                 {"web_error_status", static_cast<int>(status)},
                                 {"reason", why}});
  commit(view, id, 0, false, true, status);
}

// Declared ahead because the steps form a loop: raise_starting leads to load, load to
// fetch_over_http, and a redirect back to raise_starting.
void raise_starting(View* view, UINT64 id, bool redirected);

void fetch_over_http(View* view, UINT64 id) {
  const Navigation& navigation = *view->current;
  FetchRequest request;
  request.uri = navigation.uri;
  request.method = navigation.method;
  request.body = navigation.body;
  request.content_type = navigation.content_type;
  // Looked up anew for each hop, so a cookie set by one redirect can go out with the request that
  // follows it.
  request.cookies = view->environment->cookies.header_for(navigation.uri);
  request.user_agent = utf8(view->settings->user_agent);
  log_event("HttpRequest",
            {{"uri", request.uri}, {"method", request.method}, {"cookie", request.cookies}, {"id", id}});
  Ref<View> keep(view);
  // The worker gets its own copy of the request and does nothing but the blocking fetch. The
  // posted part then does all the work on the view and the cookie store, back on the loop.
  view->environment->workers.run([keep, id, request] {
    FetchResult result = fetch(request);
    post([keep, id, result = std::move(result)] {
      View* view = keep.get();
      // An answer that arrives after the navigation was replaced or the view closed is dropped
      // whole, its cookies included.
      if (!still_current(view, id)) return;
      Navigation& navigation = *view->current;
      if (!result.answered) {
        fail(view, id, result.error, "WinHTTP error " + std::to_string(result.win32_error));
        return;
      }
      // Cookies are taken before the redirect is looked at, so those of a 302 are kept as well.
      // They are stored against the address that answered, which is why this must come before
      // navigation.uri changes below.
      Json stored = Json::array();
      for (const std::string& header : result.set_cookies)
        stored.push_back({{"header", header},
                          {"stored", view->environment->cookies.store_set_cookie(navigation.uri, header)}});
      if (!result.set_cookies.empty()) view->environment->save_cookies();
      log_event("HttpResponse", {{"uri", navigation.uri},
                                 {"status", result.status},
                                 {"location", result.location},
                                 {"set_cookie", stored},
                                 {"bytes", result.body.size()},
                                 {"id", id}});
      // A 304, or a 302 without a Location, is no redirect: it is committed as a document, and as
      // a success since it is below 400.
      const bool redirect =
          result.status >= 300 && result.status < 400 && result.status != 304 && !result.location.empty();
      if (redirect) {
        // The browser's limit of 20 redirects in a row.
        if (++navigation.redirects > 20) {
          // The count goes up before the test, so twenty redirects pass and the twenty-first
          // fails. It lives in view->current, which stays the same object from hop to hop.
          fail(view, id, COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED, "too many redirects");
          return;
        }
        navigation.uri = resolve(navigation.uri, result.location);
        // 301, 302 and 303 turn a POST into a GET; 307 and 308 keep the method and the body.
        if (result.status == 303 ||
            ((result.status == 301 || result.status == 302) && navigation.method == "POST")) {
          // Only 303 changes methods other than POST: a PUT answered by 301 is repeated as a PUT.
          // The body and its type go along with the old method, or they would be sent with the
          // GET.
          navigation.method = "GET";
          navigation.body.clear();
          navigation.content_type.clear();
        }
        // The next hop keeps its id and starts over with NavigationStarting. The program can thus
        // cancel each redirect, and load tests the new address against the filters again.
        raise_starting(view, id, true);
        return;
      }
      // A 404 or 500 still commits the server's own page, so error_page is false and the address
      // changes; only the completion reports a failure, with the status beside it.
      const bool success = result.status < 400;
      commit(view, id, result.status, success, false,
             success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : http_error_status(result.status));
    });
  });
}

// WebResourceRequested for an address the program filtered (its own scheme among them).
void serve_through_program(View* view, UINT64 id) {
  const Navigation& navigation = *view->current;
  auto args = ResourceArgs::make();
  args->request->uri = navigation.uri;
  args->request->method = navigation.method;
  const std::string cookies = view->environment->cookies.header_for(navigation.uri);
  if (!cookies.empty()) args->request->headers->list.emplace_back("Cookie", cookies);
  Ref<View> keep(view);
  // Runs once, either right after the event or when the deferral completes. The second may be much
  // later, so it checks still_current again before it touches the navigation.
  auto finish = [keep, id, args] {
    View* view = keep.get();
    if (!still_current(view, id)) return;
    // Copied, because the steps below can end or replace the navigation that holds the original.
    const std::string uri = view->current->uri;
    if (!args->response) {
      log_event("WebResourceResponse", {{"uri", uri}, {"response", nullptr}, {"id", id}});
      // No answer: a network address goes out to the network; the program's own scheme has no
      // other source, so the navigation fails.
      if (is_http(uri)) return fetch_over_http(view, id);
      return fail(view, id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, "no response for " + uri);
    }
    // Stays 0 if the response gives no status, and 0 is below 200, so the navigation then
    // completes as failed.
    int status = 0;
    args->response->lpVtbl->get_StatusCode(args->response.get(), &status);
    IStream* content = nullptr;
    ULONGLONG bytes = 0;
    // The stream is opened only to log its size; a response without content logs 0 bytes.
    // get_Content hands over a reference, released below, and STATFLAG_NONAME spares a name string
    // that would have to be freed.
    if (SUCCEEDED(args->response->lpVtbl->get_Content(args->response.get(), &content)) && content) {
      STATSTG stat{};
      if (SUCCEEDED(content->lpVtbl->Stat(content, &stat, STATFLAG_NONAME))) bytes = stat.cbSize.QuadPart;
      content->lpVtbl->Release(content);
    }
    log_event("WebResourceResponse", {{"uri", uri}, {"status", status}, {"bytes", bytes}, {"id", id}});
    const bool success = status >= 200 && status < 400;
    commit(view, id, status, success, false,
           success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN : http_error_status(status));
  };
  // Set before the event is raised, since a handler may take a deferral and complete it before it
  // returns.
  args->on_deferral_complete = finish;
  log_event("WebResourceRequested", {{"uri", navigation.uri}, {"method", navigation.method}, {"id", id}});
  view->web_resource_requested.raise(view->as<ICoreWebView2>(),
                                     args->as<ICoreWebView2WebResourceRequestedEventArgs>());
  // With a deferral taken, finish belongs to it, even if it has already completed inside the
  // handler. Without one, the stored copy is cleared first, which breaks the circle between args
  // and finish, and then the local copy runs.
  if (!args->deferred) {
    args->on_deferral_complete = nullptr;
    finish();
  }
}

// The order decides who answers. Filters come first, so the program can take over a network
// address too; http and https go to the network only when no filter matches.
void load(View* view, UINT64 id) {
  const std::string& uri = view->current->uri;
  if (view->matches_filter(uri)) return serve_through_program(view, id);
  if (is_http(uri)) return fetch_over_http(view, id);
  // Nothing is fetched for these addresses, so they succeed at once with HTTP status 0.
  if (lower(uri).starts_with("about:"))
    return commit(view, id, 0, true, false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
  // A scheme the environment knows has no source but a filter, so it fails with UNKNOWN; a scheme
  // it does not know fails with UNEXPECTED_ERROR.
  if (view->environment->scheme_of(uri))
    return fail(view, id, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, "no filter takes " + uri);
  fail(view, id, COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR, "no handler for the scheme of " + uri);
}

// ICoreWebView2::add_NavigationStarting: the program may cancel; a cancelled navigation raises
// NavigationCompleted with COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED and leaves the page.
void raise_starting(View* view, UINT64 id, bool redirected) {
  // The event is raised from a posted step, so the call that started the navigation returns before
  // any handler runs.
  Ref<View> keep(view);
  post([keep, id, redirected] {
    View* view = keep.get();
    if (!still_current(view, id)) return;
    // Valid only up to the raise, as a handler may replace view->current. What is needed later is
    // copied into args, and the log below reads the address from there.
    const Navigation& navigation = *view->current;
    auto args = StartingArgs::make();
    args->uri = navigation.uri;
    args->user_initiated = navigation.user_initiated;
    args->redirected = redirected;
    args->reload = navigation.is_reload;
    args->id = id;
    view->navigation_starting.raise(view->as<ICoreWebView2>(),
                                    args->as<ICoreWebView2NavigationStartingEventArgs>());
    // Logged after the handlers have run, because only then is it known whether the program
    // cancelled.
    log_event("NavigationStarting", {{"uri", args->uri},
                                     {"id", id},
                                     {"is_user_initiated", args->user_initiated},
                                     {"is_redirected", redirected},
                                     {"cancel", args->cancel}});
    // Comes before the cancel test: if the handler started another navigation, this one already
    // has its completion posted, and cancelling it here would report it twice and empty the new
    // one.
    if (!still_current(view, id)) return;
    if (args->cancel) {
      // Clears the way at once, while the completion follows in a later step. That step tests only
      // dead, since current is empty by then or holds another navigation.
      view->current.reset();
      Ref<View> again(view);
      post([again, id] {
        if (!again->dead()) cancelled(again.get(), id);
      });
      return;
    }
    load(view, id);
  });
}

}  // namespace

HRESULT View::start_navigation(Navigation navigation) {
  // A navigation under way is replaced: it ends as cancelled, as one the user navigated away from.
  if (current) {
    // Saved now, because current is overwritten below before the posted step runs. That step is
    // posted ahead of the new navigation's NavigationStarting.
    const UINT64 replaced = current->id;
    Ref<View> keep(this);
    post([keep, replaced] {
      if (!keep->dead()) cancelled(keep.get(), replaced);
    });
  }
  // Overwrites whatever id the caller passed. The first navigation of a view gets 1, and an id is
  // not used again in that view, which is what still_current relies on.
  navigation.id = ++last_navigation_id;
  current = std::move(navigation);
  // Nothing has been fetched or raised when this returns, so S_OK means only that the navigation
  // was queued; how it ends is told by NavigationCompleted.
  raise_starting(this, current->id, false);
  return S_OK;
}

}  // namespace standin
