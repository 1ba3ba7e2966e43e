#include "webapp_host/chrome_actions.h"

#include <utility>

#include "webapp_host/main_window.h"

namespace lumaro {

ChromeActions::ChromeActions(shell::App& app, std::shared_ptr<WindowBehaviour> window,
                             std::shared_ptr<BaseUrl> base_url, PageRecovery& recovery)
    : app_(app),
      proxy_(app.proxy()),
      window_(std::move(window)),
      base_url_(std::move(base_url)),
      recovery_(recovery) {}

void ChromeActions::on_app_message(const std::string& message) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (auto action = parse_chrome_message(message)) perform(*action, base_url_->get());
}

void ChromeActions::on_shortcut(shell::Shortcut shortcut) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto zoom = [this](shell::Zoom how) {
    if (shell::Window* window = app_.window(kMainWindowLabel)) (void)window->zoom(how);
  };
  switch (shortcut) {
    case shell::Shortcut::refresh:
      perform(ChromeAction::refresh, base_url_->get());
      return;
    case shell::Shortcut::hide:
      (void)window_->request_hide_main_window();
      return;
    case shell::Shortcut::quit:
      app_.request_exit(0);
      return;
    case shell::Shortcut::zoom_in:
      zoom(shell::Zoom::in);
      return;
    case shell::Shortcut::zoom_out:
      zoom(shell::Zoom::out);
      return;
    case shell::Shortcut::zoom_reset:
      zoom(shell::Zoom::reset);
      return;
    case shell::Shortcut::print:
      // As the page's own print() does: the desktop's print dialog, with the page told before and
      // after (its print styles). Called in the application's world, where the page cannot have
      // replaced the function.
      if (shell::Window* window = app_.window(kMainWindowLabel))
        (void)window->evaluate_script("window.print()", shell::ScriptWorld::app);
      return;
  }
}

void ChromeActions::perform(ChromeAction action, const Url& base_url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  switch (action) {
    case ChromeAction::refresh:
      recovery_.refresh_asked();
      // On the loop's next turn, outside the report that asked for it.
      (void)proxy_->post([url = base_url.text()](shell::App& app) {
        if (shell::Window* window = app.window(kMainWindowLabel)) (void)window->navigate(url);
      });
      return;
    case ChromeAction::close:
      (void)window_->request_hide_main_window();
      return;
    case ChromeAction::minimize:
    case ChromeAction::maximize:
      (void)proxy_->post([action](shell::App& app) {
        shell::Window* window = app.window(kMainWindowLabel);
        if (window == nullptr) return;
        if (action == ChromeAction::minimize) {
          (void)window->minimize();
          return;
        }
        auto maximized = window->is_maximized();
        if (maximized && *maximized) {
          (void)window->unmaximize();
        } else {
          (void)window->maximize();
        }
      });
      return;
  }
}

}  // namespace lumaro
