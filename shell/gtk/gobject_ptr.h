// Owning handles for GLib objects: a GObject reference released on reset, a GError and a g_malloc'd
// string freed on scope exit, and a signal connection that disconnects itself.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace lumaro::shell::gtk {

// Holds one reference to a GObject (or a GInitiallyUnowned whose floating reference was sunk).
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (the result of a *_new function).
  static GObjectPtr adopt(T* object) {
    GObjectPtr ptr;
    ptr.object_ = object;
    return ptr;
  }
  // Adds a reference of its own.
  static GObjectPtr retain(T* object) {
    GObjectPtr ptr;
    ptr.object_ = object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr;
    return ptr;
  }
  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectPtr& operator=(const GObjectPtr& other) {
    GObjectPtr copy(other);
    std::swap(object_, copy.object_);
    return *this;
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    GObjectPtr moved(std::move(other));
    std::swap(object_, moved.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
// Pass `out(error)` where GLib wants a GError**.
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  ~GErrorOut() { owner_.reset(raw_); }
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& owner) { return GErrorOut(owner); }

inline std::string error_text(const GErrorPtr& error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// A signal handler that is disconnected when this object goes away (unless the instance went
// first, which the weak pointer notices).
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong handler_id) : instance_(instance), handler_id_(handler_id) {
    g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      if (other.instance_ != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
        instance_ = std::exchange(other.instance_, nullptr);
        handler_id_ = std::exchange(other.handler_id_, 0);
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
      }
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ == nullptr) return;
    g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    if (handler_id_ != 0) g_signal_handler_disconnect(instance_, handler_id_);
    instance_ = nullptr;
    handler_id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;
  gulong handler_id_ = 0;
};

// Connects `handler` (a plain function taking the signal's arguments and then `data`).
template <class Fn>
SignalConnection connect_signal(gpointer instance, const char* name, Fn handler, gpointer data) {
  gulong id = g_signal_connect(instance, name, G_CALLBACK(handler), data);
  return SignalConnection(instance, id);
}

}  // namespace lumaro::shell::gtk
