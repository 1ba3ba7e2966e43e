// The main window's page when it fails: carries out Recovery's steps on the main window and owns
// the timers that drive it, the retry timer of a failure episode and the hang timer. The host
// hands it what the main web view reports about loads, crashes and hangs.
//
// Threads: every method runs on the UI thread, and asserts it in checked builds. The timers are
// workers that hold only shared handles and post back; they find the recovery gone once the host
// has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "webapp_host/recovery.h"
#include "webapp_host/region_host.h"

namespace lumaro {

class PageRecovery : public std::enable_shared_from_this<PageRecovery> {
 public:
  PageRecovery(shell::App& app, std::shared_ptr<BaseUrl> base_url);

  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // Every window's page loads; only the main window's count.
  void on_page_load(shell::Window& window, shell::PageLoadEvent event, const std::string& url);
  // The main view's last load failed: its end, which is reported too, loaded no page.
  bool page_failed() const {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    return page_failed_;
  }
  void on_main_frame_committed(const std::string& url);
  void on_load_failed(shell::Window& window, const shell::LoadError& error);
  void on_process_ended(shell::Window& window, shell::ProcessEnd how);
  void on_responsiveness(shell::Window& window, shell::Responsiveness state);
  void on_network_changed(bool available);
  void on_window_shown(shell::Window& window);
  // The user asked for the calendar again; the caller loads it.
  void refresh_asked() {
    LUMARO_ASSERT_ON_UI(ui_sequence_);
    recovery_.refresh_asked();
  }

  // The event loop has ended: the timers stop.
  void shutdown();

 private:
  // Carries out a recovery step on the main window.
  void carry_out(const Recovery::Step& step);
  // Starts the timer of the current failure episode: retries after growing pauses until it ends.
  void start_retry_timer();
  // Points the hang timer at Recovery's current hang: starts one for a new hang, ends it with the
  // hang.
  void follow_hang();
  bool main_window_shown();

  shell::App& app_;
  std::shared_ptr<shell::AppProxy> proxy_;
  std::shared_ptr<BaseUrl> base_url_;
  Recovery recovery_;
  std::string page_url_;       // the main view's page, as its last load started
  bool page_failed_ = false;   // that load failed
  bool page_loading_ = false;  // it has not finished yet
  // A retry that waits for the page in the view (the error page) to finish loading first: a load
  // that starts meanwhile would take that page's end for its own.
  std::optional<Recovery::Step> pending_retry_;
  // The failure episode the retry timer serves; 0 ends the timer. Shared with its thread.
  std::shared_ptr<std::atomic<uint64_t>> retry_episode_ = std::make_shared<std::atomic<uint64_t>>(0);
  // The hang the hang timer serves; 0 ends the timer. Shared with its thread.
  std::shared_ptr<std::atomic<uint64_t>> timed_hang_ = std::make_shared<std::atomic<uint64_t>>(0);
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
