// Owners of Win32 handles: each closes its handle on every path out of a scope, with the one call
// that handle kind takes. Windows only.
//
//   UniqueHandle file(CreateFileW(...));        // CloseHandle; INVALID_HANDLE_VALUE is held as none
//   UniqueRegKey key;  RegOpenKeyExW(..., key.out());
//   UniqueGdiObject<HFONT> font(CreateFontIndirectW(...));
#pragma once

#include <windows.h>

#include <utility>

namespace lumaro::win {

// The closing call and the empty values of each kind. A handle equal to one of `invalid` is held
// as none: CreateFileW answers INVALID_HANDLE_VALUE, most other calls null.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) { ::CloseHandle(handle); }
};
struct FindHandleTraits {
  using Handle = HANDLE;
  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) { ::FindClose(handle); }
};
struct RegKeyTraits {
  using Handle = HKEY;
  static bool valid(HKEY key) { return key != nullptr; }
  static void close(HKEY key) { ::RegCloseKey(key); }
};
template <class Object>
struct GdiObjectTraits {
  using Handle = Object;
  static bool valid(Object object) { return object != nullptr; }
  static void close(Object object) { ::DeleteObject(object); }
};
struct IconTraits {
  using Handle = HICON;
  static bool valid(HICON icon) { return icon != nullptr; }
  static void close(HICON icon) { ::DestroyIcon(icon); }
};

template <class Traits>
class UniqueWin {
 public:
  using Handle = typename Traits::Handle;

  UniqueWin() = default;
  explicit UniqueWin(Handle handle) : handle_(Traits::valid(handle) ? handle : Handle{}) {}
  UniqueWin(const UniqueWin&) = delete;
  UniqueWin& operator=(const UniqueWin&) = delete;
  UniqueWin(UniqueWin&& other) noexcept : handle_(other.release()) {}
  UniqueWin& operator=(UniqueWin&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueWin() { reset(); }

  Handle get() const { return handle_; }
  bool valid() const { return Traits::valid(handle_); }
  explicit operator bool() const { return valid(); }

  // Closes the handle held so far and takes `handle` instead.
  void reset(Handle handle = Handle{}) {
    if (Traits::valid(handle_)) Traits::close(handle_);
    handle_ = Traits::valid(handle) ? handle : Handle{};
  }
  // Gives the handle up without closing it.
  Handle release() { return std::exchange(handle_, Handle{}); }
  // For calls that hand a new handle out through a pointer: the one held so far is closed first.
  Handle* out() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_{};
};

using UniqueHandle = UniqueWin<KernelHandleTraits>;
using UniqueFindHandle = UniqueWin<FindHandleTraits>;
using UniqueRegKey = UniqueWin<RegKeyTraits>;
using UniqueIcon = UniqueWin<IconTraits>;
template <class Object>
using UniqueGdiObject = UniqueWin<GdiObjectTraits<Object>>;

}  // namespace lumaro::win
