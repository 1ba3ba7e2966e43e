// The page's web notifications as the application's own desktop notifications. A newer one with
// the tag of one shown takes its place there too; a click brings the main window forward and tells
// the page, which opens the event; when the page closes one, it leaves the desktop.
//
// Threads: every method runs on the UI thread, and asserts it in checked builds. What the desktop
// reports later finds the object gone once the host has ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "tray_base/window_behaviour.h"

namespace lumaro {

class PageNotifications : public std::enable_shared_from_this<PageNotifications> {
 public:
  PageNotifications(shell::App& app, std::shared_ptr<WindowBehaviour> window);

  PageNotifications(const PageNotifications&) = delete;
  PageNotifications& operator=(const PageNotifications&) = delete;

  void on_notification(const shell::WebNotification& notification);
  void on_notification_closed(uint64_t id);

 private:
  void on_clicked(uint64_t id);

  shell::App& app_;
  std::shared_ptr<shell::AppProxy> proxy_;
  std::shared_ptr<WindowBehaviour> window_;
  // The desktop notification key of each page notification shown, by the engine's id.
  std::map<uint64_t, std::string> keys_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
