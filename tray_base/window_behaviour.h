// How the tray subsystem drives the main window: finding, showing and hiding it, closing it to the
// tray, keeping it above other windows, its opacity, and whether it shows at start at all.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/tray_state.h"

namespace lumaro {

inline constexpr std::string_view kStartMinimisedArg = "--start-minimised";

// The main window's process-wide flags.
struct MainWindowFlags {
  std::atomic<bool> main_window_active{false};
  std::atomic<bool> shown_once{false};
  std::atomic<bool> startup_applied{false};
};

// One per application, created by the host once the tray state exists, and shared with the
// callbacks and the "show-watchdog" worker. It holds only shared handles, so a worker may keep it.
//
// Threads: the methods taking an App or a Window run on the UI thread, and assert it in checked
// builds (shell/sequence_checker.h); the rest may be called from any thread.
class WindowBehaviour : public std::enable_shared_from_this<WindowBehaviour> {
 public:
  // `state` and `quit` may be null (a plain window without tray settings); `arguments` are the
  // process's, the program included.
  WindowBehaviour(std::shared_ptr<TrayBaseState> state, std::shared_ptr<QuitFlag> quit,
                  std::shared_ptr<shell::AppProxy> proxy, std::vector<std::string> arguments);

  // The tray state's label of the main window, else "main".
  const std::string& main_window_label() const { return label_; }
  MainWindowFlags& flags() { return flags_; }

  // The main window, else any window, else nullptr.
  shell::Window* find_main_window(shell::App& app) const;

  // Shows, restores and focuses the main window; nothing when there is none.
  void show_main_window(shell::App& app);
  // Hides the main window to the tray, or minimises it where no tray host shows the icon.
  void hide_main_window(shell::App& app);
  // Hides the main window when it is shown and not minimised; otherwise shows it.
  void toggle_main_window(shell::App& app);
  void set_main_always_on_top(shell::App& app, bool on);
  void apply_opacity(shell::App& app, double opacity);

  // Any thread: queued on the UI thread. A show that finds no window yet tries again on the loop's
  // next turns, where the window may have been created meanwhile. The error is the post's.
  Status request_show_main_window();
  Status request_hide_main_window();

  bool should_start_hidden() const;

  // Called once by the host's setup after the main window exists.
  void apply_settings_at_start(shell::App& app);
  // The body of the "show-watchdog" worker: shows the window again if the first show did not take.
  void startup_show_watchdog();

  // Registered for every web view and every window.
  void handle_page_load(shell::Window& window, shell::PageLoadEvent event);
  void handle_window_event(shell::Window& window, shell::WindowEvent& event);

 private:
  Status post_show(int attempts_left);
  bool stored_start_minimised() const;
  bool start_minimised_by_argument() const;

  std::shared_ptr<TrayBaseState> state_;
  std::shared_ptr<QuitFlag> quit_;
  std::shared_ptr<shell::AppProxy> proxy_;
  std::vector<std::string> arguments_;
  std::string label_;
  MainWindowFlags flags_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

// Whole-window translucency by the window system; false where it is not available.
bool set_native_opacity(shell::Window& window, double opacity);
// The page script that sets the document's own opacity: empty clears it (native translucency
// applies), otherwise the value in its shortest form ("1", "0.35").
std::string opacity_script(std::optional<double> opacity);

bool has_start_minimised_arg(const std::vector<std::string>& arguments);

}  // namespace lumaro
