// `run` lives apart from the rest of the host: it is the one place that needs a shell backend
// linked in, so the host's logic can be tested against an in-memory shell.
#include "base/log.h"
#include "tray_base/updater/updater_settings.h"
#include "tray_base/window_behaviour.h"
#include "webapp_host/app_host.h"

namespace lumaro {

int run(AppDescriptor descriptor, shell::ShellContext context) {
  // A release whose updater section is unusable could never update itself again, so such a build
  // does not start at all.
  if (auto updater = parse_updater_settings(app_config().updater_section_json); !updater) {
    panic("failed to build the application: " + updater.error());
  }
  shell::AppBuilder builder;
  builder.page_load_hooks.push_back(
      [](shell::App& app, shell::Window& window, shell::PageLoadEvent event, const std::string&) {
        handle_page_load(app, window, event);
      });
  builder.setup = [descriptor = std::move(descriptor)](shell::App& app) {
    return setup(app, descriptor, app_config().provider);
  };
  builder.window_event_handlers.push_back(&handle_window_event);
  builder.exit_requested = &handle_exit_request;
  builder.remote_actions.push_back({std::string(kTrayActionRemote), std::string(kTrayActionEvent)});

  auto code = shell::run_application(std::move(builder), std::move(context));
  if (!code) panic(code.error());
  return *code;
}

}  // namespace lumaro
