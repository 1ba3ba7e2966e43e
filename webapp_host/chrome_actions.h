// What the window's own controls do: the buttons of the bar the window-chrome script draws (whose
// messages chrome_action.h reads) and the keyboard shortcuts the window offers, all acting on the
// main window.
//
// Threads: UI thread only, asserted in checked builds.
#pragma once

#include <memory>
#include <string>

#include "base/url.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/chrome_action.h"
#include "webapp_host/page_recovery.h"
#include "webapp_host/region_host.h"

namespace lumaro {

class ChromeActions {
 public:
  // `recovery` hears of every refresh the user asks for; the host owns both and keeps `recovery`
  // for as long as this.
  ChromeActions(shell::App& app, std::shared_ptr<WindowBehaviour> window, std::shared_ptr<BaseUrl> base_url,
                PageRecovery& recovery);

  // A message of the application's world: a bar's button, or nothing that acts.
  void on_app_message(const std::string& message);
  void on_shortcut(shell::Shortcut shortcut);

  // Carries out a window-chrome action. `base_url` is a copy the caller took.
  void perform(ChromeAction action, const Url& base_url);

 private:
  shell::App& app_;
  std::shared_ptr<shell::AppProxy> proxy_;
  std::shared_ptr<WindowBehaviour> window_;
  std::shared_ptr<BaseUrl> base_url_;
  PageRecovery& recovery_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
