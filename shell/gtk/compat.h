// Differences between the WebKitGTK and GTK versions this backend builds against, in one place.
// The 4.x API (GTK 3) takes download destinations as file URIs, the 6.0 API as plain paths; the
// cookie listing and evaluate_javascript arrived in 2.42 and 2.40.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <optional>
#include <string>

#include "shell/gtk/gobject_ptr.h"

namespace lumaro::shell::gtk::compat {

#if WEBKIT_CHECK_VERSION(2, 42, 0)
inline constexpr bool kCanListAllCookies = true;
#else
inline constexpr bool kCanListAllCookies = false;
#endif

// The value webkit_download_set_destination expects for a file system path.
inline std::optional<std::string> download_destination_value(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return std::nullopt;
  return std::string(uri.get());
}

// The file system path behind the value webkit_download_get_destination returns.
inline std::optional<std::string> download_destination_path(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (!g_str_has_prefix(value, "file:")) return std::string(value);
  GCharPtr path(g_filename_from_uri(value, nullptr, nullptr));
  if (!path) return std::nullopt;
  return std::string(path.get());
}

// `world` is the name of a script world, or nullptr for the page's own.
inline void evaluate_script(WebKitWebView* view, const std::string& script, const char* world) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), world,
                                      nullptr, nullptr, nullptr, nullptr);
#else
  if (world != nullptr) {
    webkit_web_view_run_javascript_in_world(view, script.c_str(), world, nullptr, nullptr, nullptr);
  } else {
    webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
  }
#endif
}

// Calls `callback` once the page has produced two animation frames, in a script world of its own.
inline void call_when_drawn(WebKitWebView* view, GAsyncReadyCallback callback, gpointer data) {
  static constexpr const char* kTwoFrames =
      "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));"
      "return true;";
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, "lumaro-drawn", nullptr,
                                                 nullptr, callback, data);
#else
  webkit_web_view_run_async_javascript_function_in_world(view, kTwoFrames, nullptr, "lumaro-drawn", nullptr,
                                                         callback, data);
#endif
}

inline bool call_when_drawn_finish(WebKitWebView* view, GAsyncResult* result) {
  GErrorPtr error;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, out(error));
  if (value != nullptr) g_object_unref(value);
  return value != nullptr;
#else
  WebKitJavascriptResult* value = webkit_web_view_run_javascript_in_world_finish(view, result, out(error));
  if (value != nullptr) webkit_javascript_result_unref(value);
  return value != nullptr;
#endif
}

inline bool is_wayland(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

// Whether windows on this display learn and choose their own place on the screen. A Wayland client
// cannot: its compositor places it, and GTK reports every window at 0,0.
inline bool can_place_windows(GdkDisplay* display) { return display != nullptr && !is_wayland(display); }

// Tells a Wayland compositor that the window draws its own frame. GTK 3 says so only for windows
// with its own title bar; of an undecorated one it says nothing, and a compositor that prefers
// server-side decorations (sway, KDE) then draws its title bar and border around it. Does nothing
// elsewhere.
inline void announce_own_frame(GdkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
  if (window != nullptr && GDK_IS_WAYLAND_WINDOW(window)) gdk_wayland_window_announce_csd(window);
#else
  (void)window;
#endif
}

}  // namespace lumaro::shell::gtk::compat
