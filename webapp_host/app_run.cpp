// `run` lives apart from the rest of the host: it is the one place that needs a shell backend
// linked in, so the host's logic can be tested against an in-memory shell.
#include "base/panic.h"
#include "webapp_host/app_host.h"

namespace lumaro {

int run(AppDescriptor descriptor, shell::ShellContext context) {
  // The host lives from setup until the event loop has ended. The shell calls every hook below on
  // the UI thread, where this slot is read and written.
  std::shared_ptr<WebAppHost> host;

  shell::AppBuilder builder;
  builder.setup = [&host, descriptor = std::move(descriptor)](shell::App& app) -> Status {
    host = LUMARO_TRY(WebAppHost::create(app, descriptor));
    return ok();
  };
  builder.page_load_hooks.push_back(
      [&host](shell::App&, shell::Window& window, shell::PageLoadEvent event, const std::string&) {
        if (host) host->window_behaviour().handle_page_load(window, event);
      });
  builder.window_event_handlers.push_back(
      [&host](shell::App&, shell::Window& window, shell::WindowEvent& event) {
        if (!host) return;
        host->window_behaviour().handle_window_event(window, event);
        host->window_memory().handle_window_event(window, event);
        if (event.kind == shell::WindowEvent::Kind::shown) host->on_window_shown(window);
      });
  builder.network_changed = [&host](shell::App&, bool available) {
    if (host) host->on_network_changed(available);
  };
  builder.exit_requested = [&host](shell::App&, shell::ExitRequest& request) {
    // Before setup there is no session to save, and every request proceeds.
    if (host) host->handle_exit_request(request);
  };
  builder.second_instance = [&host](shell::App& app, InstanceCommand command) {
    if (host) host->handle_second_instance(app, command);
  };
  builder.loop_ended = [&host](shell::App&) {
    if (!host) return;
    host->shutdown();
    // Workers keep the shared parts they use; the host itself goes before the application does.
    host.reset();
  };
  builder.remote_actions.push_back(
      {std::string(kTrayActionRemote), [&host](shell::App&, const std::string& id) {
         if (host) host->handle_extra_item(id);
       }});

  auto code = shell::run_application(std::move(builder), std::move(context));
  if (!code) panic(code.error());
  return *code;
}

}  // namespace lumaro
