// The tests' stand-in for the WebView2 runtime: WebView2Loader.dll, which the wine end-to-end tests
// put beside the installed program in place of the real loader. It is never shipped. It models the
// runtime as the WebView2 reference documents it, without a browser: there is no JavaScript engine
// and nothing is drawn, but navigations are real HTTP(S) requests (WinHTTP) with a cookie store.
// Every completion handler and event runs later from the UI thread's message loop, never inside the
// call that caused it.
//
// The control folder: LUMARO_WEBVIEW2_STANDIN names it (no folder, no log and no commands).
// - calls.jsonl: one JSON object per line, appended and flushed line by line, UTF-8: {"call": ...}
//   for each API call of the program (with the arguments that matter), {"event": ...} for each event
//   raised or thing done (with what the program answered), {"command": ...} for each command taken,
//   {"error": ...} for a command line that could not be carried out. Events:
//   EnvironmentCreated, ControllerCreated, ScriptAdded {id}, NavigationStarting {uri, id,
//   is_user_initiated, is_redirected, cancel}, HttpRequest {uri, method, cookie}, HttpResponse
//   {uri, status, location, set_cookie: [{header, stored}], bytes}, WebResourceRequested {uri},
//   WebResourceResponse {uri, status | response: null}, NavigationFailed {uri, web_error_status,
//   reason}, SourceChanged {uri}, ContentLoading {uri, is_error_page}, DocumentCreated {uri,
//   scripts: [ids of the document-creation scripts it runs], is_error_page}, NavigationCompleted
//   {uri, id, is_success, web_error_status, http_status}, ZoomFactorChanged {zoom},
//   GetCookiesCompleted {uri, names}, BrowsingDataCleared.
// - commands.jsonl: one JSON object per line, {"do": "<command>", ...}; each new complete line is
//   carried out once, in order, polled every 50 ms. commands.offset (written by the stand-in) keeps
//   how far the file was carried out, so a program started again with the same folder goes on after
//   the lines the earlier one played. The newest web view that is not closed takes each command;
//   commands that come before any web view wait for the first. Commands (and what they log):
//   - {"do": "web-message", "json": <any JSON>, "source": "<uri>" (default: the document's address),
//     "frame": "top" | "sub"}: WebMessageReceived (event WebMessageReceived); a string "json" is what
//     TryGetWebMessageAsString answers, any other gives E_INVALIDARG. "sub", or IsWebMessageEnabled
//     off, raises nothing (event WebMessageNotRaised with the reason).
//   - {"do": "user-navigation", "uri": ..., "post": "<form body>"}: a link click (IsUserInitiated),
//     with "post" a form's POST (application/x-www-form-urlencoded).
//   - {"do": "new-window", "uri": ...}: NewWindowRequested; event NewWindowAnswered {handled,
//     new_window, outcome}.
//   - {"do": "download", "uri": ..., "name": "<file name>", "outcome": "completed" | "interrupted",
//     "bytes": "<content>" (default: fetched from uri), "reason": "network-failed" | ...}:
//     DownloadStarting with <Downloads>\<name> proposed; event DownloadAnswered {proposed, path,
//     path_existed, cancel, handled}, then DownloadStateChanged {state, interrupt_reason}. A
//     completed download replaces the result path; an interrupted one leaves it as it was.
//   - {"do": "process-failed", "kind": "render-exited" | "render-unresponsive" | "browser-exited" |
//     "frame-render-exited" | "gpu-exited" | "utility-exited", "reason": "crashed" | ...,
//     "exit_code": n}: ProcessFailed (event ProcessFailed). Unresponsive repeats every 5 s until
//     {"do": "responsive"} or a new document; browser-exited closes every web view of the
//     environment (their calls answer ERROR_INVALID_STATE).
//   - {"do": "notification", "title", "body", "tag", "origin"}: NotificationReceived; event
//     NotificationAnswered {handled}; the program's ReportShown/Clicked/Closed are logged as calls.
//     {"do": "close-notification", "tag": ...}: the page's close(), CloseRequested.
//   - {"do": "permission", "kind": "camera" | "microphone" | "notifications" | "geolocation" |
//     "clipboard", "uri": ...}: PermissionRequested; event PermissionAnswered {state, deferred,
//     after_ms}.
//   - {"do": "key", "vk": <virtual key>, "ctrl", "shift", "alt": bool}: AcceleratorKeyPressed
//     (key down) with those modifiers held; event AcceleratorKeyPressed {handled}.
//   - {"do": "user-zoom", "factor": x}: the user's own zoom; ZoomFactorChanged.
// - LUMARO_WEBVIEW2_STANDIN_FAIL: comma-separated HRESULTs (0x... or decimal) that the next
//   environment or controller creations answer, one each, in order; "0" lets one succeed.
//   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002, is answered by
//   CreateCoreWebView2EnvironmentWithOptions itself, as the loader does when no runtime is
//   installed; every other failure comes through the completion handler.
// - The profile's persistent cookies are kept in <user data folder>\standin-cookies.json, so they
//   outlive the process as the runtime's do; session cookies end with it.
//
// What every part of the stand-in shares: COM objects written against the C
// declarations of WebView2.h, strings, the UI thread's queue, the log and the control folder.
//
// The objects are built on the C vtable structs (CINTERFACE): one vtable of the newest version of an
// interface chain holds every method of the older versions in order, so one object answers every
// IID of its chain. Each vtable starts filled with one stub that answers E_NOTIMPL; that is safe on
// x64, where there is one calling convention and a callee that ignores its arguments leaves nothing
// to clean up. The methods the program calls are then set by name, so the compiler checks each type.
#pragma once

#ifndef CINTERFACE
#define CINTERFACE
#endif
#include <windows.h>

#include <objidl.h>

#include "WebView2.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

using Json = nlohmann::json;

// ERROR_INVALID_STATE as an HRESULT: what a closed controller, its view, or anything of an
// environment whose browser process is gone answers (ICoreWebView2Controller::Close).
inline const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// ---- strings -------------------------------------------------------------------------------

std::string utf8(const wchar_t* text);
std::string utf8(const std::wstring& text);
std::wstring wide(std::string_view text);
// A copy the caller frees with CoTaskMemFree, as every LPWSTR out-parameter of WebView2 is.
HRESULT out_string(const std::wstring& text, LPWSTR* out);
HRESULT out_string(std::string_view text, LPWSTR* out);
std::string hex(HRESULT result);
std::string lower(std::string text);

// ---- COM objects ---------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE not_implemented();

// The owner of one reference to a COM object, ours or the program's.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* object) : object_(object) { add(); }  // NOLINT: a raw pointer is shared, not adopted
  Ref(const Ref& other) : object_(other.object_) { add(); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { reset(); }
  // Takes over a reference the caller already owns.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  void reset() {
    if (auto* object = std::exchange(object_, nullptr))
      reinterpret_cast<IUnknown*>(object)->lpVtbl->Release(reinterpret_cast<IUnknown*>(object));
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands a new reference out through an out-parameter.
  template <class Out>
  HRESULT give(Out** out) const {
    if (out == nullptr) return E_POINTER;
    add();
    *out = reinterpret_cast<Out*>(object_);
    return S_OK;
  }

 private:
  void add() const {
    if (object_) reinterpret_cast<IUnknown*>(object_)->lpVtbl->AddRef(reinterpret_cast<IUnknown*>(object_));
  }
  T* object_ = nullptr;
};

// The base of every object of ours: its vtable pointer comes first, where COM looks for it. Self
// lists the IIDs it answers in `static constexpr const IID* kIids[]` and builds its vtable with
// make_vtable. There is no C++ virtual function anywhere in these objects, so nothing moves the
// vtable pointer from offset 0.
template <class Self, class Vtbl>
struct Object {
  const Vtbl* lpVtbl;
  std::atomic<ULONG> references{1};

  Object() : lpVtbl(&Self::vtable()) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // A new object with one reference, which the Ref owns.
  template <class... Args>
  static Ref<Self> make(Args&&... args) {
    return Ref<Self>::adopt(new Self(std::forward<Args>(args)...));
  }
  template <class Interface>
  Interface* as() {
    return reinterpret_cast<Interface*>(this);
  }
  template <class Interface>
  static Self* of(Interface* pointer) {
    return reinterpret_cast<Self*>(pointer);
  }
  // The getter of one plain member, for a vtable slot: `v.get_IsSuccess = field<&Args::success>`
  // (the slot's interface and value types are taken from the slot).
  template <auto Member, class Interface, class Value>
  static HRESULT STDMETHODCALLTYPE field(Interface* This, Value* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<Value>(of(This)->*Member);
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE query(Self* self, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    bool known = IsEqualIID(iid, IID_IUnknown);
    for (const IID* candidate : Self::kIids) known = known || IsEqualIID(iid, *candidate);
    if (!known) return E_NOINTERFACE;
    self->references.fetch_add(1);
    *out = self;
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Self* self) { return self->references.fetch_add(1) + 1; }
  static ULONG STDMETHODCALLTYPE release(Self* self) {
    const ULONG left = self->references.fetch_sub(1) - 1;
    if (left == 0) delete self;
    return left;
  }

  // Every slot answers E_NOTIMPL until `fill` sets the methods this object implements.
  template <class Fill>
  static Vtbl make_vtable(Fill fill) {
    Vtbl table;
    void** slots = reinterpret_cast<void**>(&table);
    for (size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
      slots[i] = reinterpret_cast<void*>(&not_implemented);
    table.QueryInterface = reinterpret_cast<decltype(table.QueryInterface)>(&query);
    table.AddRef = reinterpret_cast<decltype(table.AddRef)>(&add_ref);
    table.Release = reinterpret_cast<decltype(table.Release)>(&release);
    fill(table);
    return table;
  }
};

// The handlers of one event, in the order they were added (add_X / remove_X).
template <class Handler>
class Event {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = next_token();
    handlers_.emplace_back(token->value, Ref<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  bool empty() const { return handlers_.empty(); }
  size_t size() const { return handlers_.size(); }
  void clear() { handlers_.clear(); }
  // A handler may add or remove handlers while it runs: the ones present at the start all run.
  template <class... Args>
  void raise(Args... args) {
    auto handlers = handlers_;
    for (auto& [token, handler] : handlers) handler->lpVtbl->Invoke(handler.get(), args...);
  }

 private:
  static int64_t next_token() {
    static std::atomic<int64_t> last{0};
    return ++last;
  }
  std::vector<std::pair<int64_t, Ref<Handler>>> handlers_;
};

// ICoreWebView2Deferral: the event's outcome is read once Complete is called.
struct Deferral : Object<Deferral, ICoreWebView2DeferralVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2Deferral};
  static const ICoreWebView2DeferralVtbl& vtable();
  explicit Deferral(std::function<void()> done) : done(std::move(done)) {}
  std::function<void()> done;
};

// ---- the UI thread -------------------------------------------------------------------------

// Runs `task` later from the message loop of the thread that created the first environment, never
// inside the call that posts it. Any thread may post.
void post(std::function<void()> task);
// The same, after `milliseconds`.
void post_after(unsigned milliseconds, std::function<void()> task);
// Made on the thread that calls CreateCoreWebView2EnvironmentWithOptions.
bool start_ui_thread();

// ---- the control folder --------------------------------------------------------------------

// One line of calls.jsonl (no-op without LUMARO_WEBVIEW2_STANDIN).
void log(const Json& entry);
inline void log_call(const char* call, Json fields = Json::object()) {
  fields["call"] = call;
  log(fields);
}
inline void log_event(const char* event, Json fields = Json::object()) {
  fields["event"] = event;
  log(fields);
}
std::wstring control_folder();
// commands.jsonl is read from the UI thread's timer; each new complete line is handed here once.
void start_command_poll(std::function<void(const Json&)> run);

}  // namespace standin
