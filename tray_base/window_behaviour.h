// How the tray subsystem drives the main window: finding, showing and hiding it, closing it to the
// tray, keeping it above other windows, its opacity, and whether it shows at start at all.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace lumaro {

inline constexpr std::string_view kStartMinimisedArg = "--start-minimised";

// The main window's process-wide flags, kept as managed state of the application, and the waits
// this behaviour makes (tests replace `sleep` to run without a clock).
struct MainWindowFlags {
  std::atomic<bool> main_window_active{false};
  std::atomic<bool> shown_once{false};
  std::atomic<bool> startup_applied{false};
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The application's flags, registered on first use.
std::shared_ptr<MainWindowFlags> main_window_flags(shell::App& app);

// The label of the main window: the tray state's, else "main".
std::string main_window_label(shell::App& app);

// The main window, else any window, else nullptr. UI thread only.
shell::Window* find_main_window(shell::App& app);

// UI thread only.
void show_main_window(shell::App& app);
void hide_main_window(shell::App& app);
// Any thread: posted to the UI thread, or run here when posting fails.
void request_show_main_window(shell::App& app);
void request_hide_main_window(shell::App& app);

void set_main_always_on_top(shell::App& app, bool on);

// Whole-window translucency by the window system; false where it is not available.
bool set_native_opacity(shell::Window& window, double opacity);
// The page script that sets the document's own opacity: empty clears it (native translucency
// applies), otherwise the value in its shortest form ("1", "0.35").
std::string opacity_script(std::optional<double> opacity);
void apply_opacity(shell::App& app, double opacity);

bool has_start_minimised_arg(const std::vector<std::string>& arguments);
bool should_start_hidden(shell::App& app);

// Called once by the host's setup after the main window exists.
void apply_settings_at_start(shell::App& app);
// Runs on its own thread: shows the window again if the first show did not take.
void startup_show_watchdog(shell::App& app);

// Registered for every web view and every window.
void handle_page_load(shell::App& app, shell::Window& window, shell::PageLoadEvent event);
void handle_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace lumaro
