// What the main window remembers between runs: its place, size and maximised state in the
// "windowBounds" setting, and its page's zoom in "zoomLevel" (a key of the settings' `extra` map).
// Both are applied before the window is first shown; a window whose saved place is off the screens
// comes back onto one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/tray_state.h"

namespace lumaro {

inline constexpr std::string_view kZoomLevelKey = "zoomLevel";

// A move or resize is saved once the window has kept still this long; a pending one is saved at
// the latest when the application ends.
inline constexpr std::chrono::milliseconds kBoundsQuietTime{1000};

// The window bounds as saved: {"height":..,"maximized":..,"width":..,"x":..,"y":..} in screen
// pixels, "x" and "y" left out where the desktop does not tell a window its place (Wayland).
// Nothing for a value of any other shape, which is kept in the file as it is and not applied.
std::optional<shell::WindowBounds> parse_window_bounds(const Json& value);
Json window_bounds_json(const shell::WindowBounds& bounds);

// The saved zoom level; 1.0 (the page's own size) when missing, not a number or out of range.
double stored_zoom_level(const PersistedSettings& settings);

// Where a window with these saved bounds goes on these monitors. A window that can still be grabbed
// by the band across its top (on one monitor, over at least kGrabWidth pixels, or its whole width
// when narrower) stays where it is. Any other comes onto the monitor it overlaps most, else the
// primary one (else the first), wholly inside its work area. A size larger than the work area of
// that monitor shrinks to fit it. Without a position only the size is fitted (to the primary
// monitor); without monitors the position is dropped, leaving the place to the desktop.
inline constexpr int kGrabBand = 32;
inline constexpr int kGrabWidth = 100;
shell::WindowBounds place_on_monitors(const shell::WindowBounds& saved,
                                      const std::vector<shell::Monitor>& monitors);

// One per application, created by the host's setup, shared with the "window-bounds" worker.
//
// Threads: apply_at_start and handle_window_event run on the UI thread (asserted in checked builds,
// shell/sequence_checker.h); the worker saves the bounds under the settings lock.
class WindowMemory : public std::enable_shared_from_this<WindowMemory> {
 public:
  WindowMemory(std::shared_ptr<TrayBaseState> state, std::shared_ptr<shell::AppProxy> proxy);

  // Before the main window is first shown: its zoom, then its place, size and maximised state.
  void apply_at_start(shell::App& app, shell::Window& window);
  // Registered for every window; acts on the main window's shows, moves, resizes and zooms.
  void handle_window_event(shell::Window& window, const shell::WindowEvent& event);

 private:
  void observe(shell::Window& window);
  void save_zoom(double level);
  void queue_save(Json value);
  // The pending bounds when they are to be written, under the mutex.
  std::optional<Json> take_pending();
  void run_saver();
  void write(const Json& value);

  std::shared_ptr<TrayBaseState> state_;
  std::shared_ptr<shell::AppProxy> proxy_;
  std::string label_;

  // UI thread only. `normal_` is the window's last place and size while neither maximised nor
  // minimised, which is what a maximised window is saved with.
  bool shown_ = false;
  std::optional<shell::WindowBounds> normal_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);

  // Shared with the worker.
  std::mutex mutex_;
  std::optional<Json> pending_;
  uint64_t changes_ = 0;
  bool saver_running_ = false;
  // The bounds the file holds, or those the window started with: nothing is written for them.
  std::optional<Json> written_;
  // How the start's own bounds are learnt when none were applied: at the first show (no saved
  // value), or from the first save (a saved value of another shape, which only a change the user
  // makes after that replaces).
  enum class Baseline { known, at_first_show, at_first_save };
  Baseline baseline_ = Baseline::at_first_show;
};

}  // namespace lumaro
