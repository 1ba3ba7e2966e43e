// Small COM and Win32 helpers of the Windows backend: WebView2 callbacks as small objects of ours
// around a std::function, event registrations removed by their owner, and HRESULT and
// GetLastError values as "operation: cause" texts. Internal to shell/win/.
#pragma once

#include "shell/win/webview2_compat.h"

#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/result.h"

namespace lumaro::shell::win {

using Microsoft::WRL::ComPtr;

// The system's words for an HRESULT (a Win32 error code is one too, through HRESULT_FROM_WIN32).
std::string hresult_cause(HRESULT hr);
inline std::unexpected<std::string> fail_hr(std::string_view operation, HRESULT hr) {
  return fail(operation, hresult_cause(hr));
}
// GetLastError() of the call that just failed.
inline std::unexpected<std::string> fail_last(std::string_view operation) {
  return fail_hr(operation, HRESULT_FROM_WIN32(GetLastError()));
}

// A string the engine allocated with CoTaskMemAlloc, as UTF-8, freed on the way.
std::string take_string(LPWSTR text);
// `text` in memory the engine frees (CoTaskMemAlloc), as the getters of objects of ours hand it out.
inline HRESULT copy_to_engine(const wchar_t* text, LPWSTR* out) {
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text, bytes);
  return S_OK;
}

// IUnknown for an object of ours that implements COM interfaces (WebView2's options and handlers).
// It starts with one reference, which its creator owns, and deletes itself when the last goes.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    if (IsEqualIID(riid, __uuidof(IUnknown))) {
      *object = static_cast<First*>(this);
    } else {
      (void)((IsEqualIID(riid, __uuidof(Interfaces)) ? (*object = static_cast<Interfaces*>(this), true)
                                                     : false) ||
             ...);
    }
    if (*object == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// One handler interface of WebView2 (its single method is Invoke) implemented by a std::function.
template <class Interface, class... Args>
class Callback final : public ComObject<Interface> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }

 private:
  ~Callback() override = default;
  std::function<HRESULT(Args...)> function_;
};

namespace detail {
template <class Method>
struct InvokeOf;
template <class Class, class... Args>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> {
  template <class Interface>
  using Type = Callback<Interface, Args...>;
};
}  // namespace detail

// callback<ICoreWebView2NavigationStartingEventHandler>([](ICoreWebView2*, Args*) { ... }).
template <class Interface, class Function>
ComPtr<Interface> callback(Function&& function) {
  using Type = typename detail::InvokeOf<decltype(&Interface::Invoke)>::template Type<Interface>;
  ComPtr<Interface> handler;
  handler.Attach(new Type(std::forward<Function>(function)));
  return handler;
}

// An event handler added to a WebView2 object, removed when this goes.
class EventRegistration {
 public:
  EventRegistration() = default;
  template <class Source>
  EventRegistration(ComPtr<Source> source,
                    HRESULT (STDMETHODCALLTYPE Source::*remove)(EventRegistrationToken),
                    EventRegistrationToken token)
      : remove_([source = std::move(source), remove, token] { (source.Get()->*remove)(token); }) {}
  EventRegistration(EventRegistration&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  EventRegistration& operator=(EventRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  ~EventRegistration() { reset(); }
  void reset() {
    if (auto remove = std::exchange(remove_, nullptr)) remove();
  }

 private:
  std::function<void()> remove_;
};

}  // namespace lumaro::shell::win
