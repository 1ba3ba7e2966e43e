// The program: reads this build's configuration, refuses a build whose updater section is
// unusable, supplies the platform's pieces (the start at login, how this process was launched)
// and hands the application to the web-app host, which runs the event loop on this thread until
// an exit request goes through. After an installed update it starts the new program in place.
// The platform's entry point (main_posix.cpp, main_win.cpp) hands it the arguments as UTF-8.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/paths.h"
#include "shell/proxy_lookup.h"
#include "shell/shell.h"
#include "tray_base/launch_at_login.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/updater_settings.h"
#include "webapp_host/app_host.h"

namespace lumaro::embedded {
extern const std::string_view index_html;
extern const std::string_view error_html;
extern const std::string_view window_icon_png;
}  // namespace lumaro::embedded

namespace {

lumaro::shell::ShellContext build_shell_context(const lumaro::AppConfig& config,
                                                std::vector<std::string> arguments) {
  lumaro::shell::ShellContext context;
  context.product_name = config.display_name;
  context.version = config.version;
  context.identifier = config.identifier;
  context.pages.emplace("index.html", lumaro::embedded::index_html);
  context.pages.emplace("error.html", lumaro::embedded::error_html);
  context.default_window_icon_png = lumaro::embedded::window_icon_png;
  context.arguments = std::move(arguments);
  return context;
}

}  // namespace

int lumaro::run_program(std::vector<std::string> arguments) {
  const lumaro::AppConfig& config = lumaro::app_config();
  // A release whose updater section is unusable could never update itself again, so such a build
  // does not start at all.
  auto updater = lumaro::parse_updater_settings(config.updater_section_json);
  if (!updater) lumaro::panic("failed to build the application: " + updater.error());
  // Known before any install can replace the program file.
  lumaro::LaunchInfo launch = lumaro::make_launch_info(arguments);

  lumaro::AppDescriptor descriptor{config.display_name, config.provider.start_url, config.provider};
  descriptor.version = config.version;
  // The desktop's autostart entry on Linux, the user's Run value on Windows.
  const lumaro::LoginProgram login_program{config.identifier, config.display_name, launch.executable};
  descriptor.launch_at_login = lumaro::launch_at_login_switch(login_program, lumaro::process_env());
  descriptor.launch_at_login_state = lumaro::launch_at_login_state(login_program, lumaro::process_env());
  lumaro::UpdaterBuild build{
      config.display_name,
      config.version,
      config.installer_kind,
      config.release_build,
      config.installed_program,
      lumaro::native_platform_install(
          launch, lumaro::RootInstall{config.pkexec, config.install_helper, config.elevate_as_root})};
  // The release host is reached through the proxy the desktop gives the web view, so that updates
  // work behind a proxy exactly when the calendar does.
  build.proxy_lookup = lumaro::shell::desktop_proxy_lookup();
  descriptor.updates = lumaro::UpdateSetup{*updater, std::move(build), launch};
  auto restart_requested = descriptor.updates->restart_requested;

  const int code = lumaro::run(std::move(descriptor), build_shell_context(config, std::move(arguments)));
  if (!restart_requested->load()) return code;
  // An update was installed and the application has shut down as for a quit: its session saved,
  // its threads joined, its windows gone. The new program starts now (in this process on Linux; on
  // Windows the installer starts it).
  auto restarted = lumaro::restart_process(launch);
  if (restarted) return 0;
  lumaro::log_line("[updater] restart failed: " + restarted.error());
  return 1;
}
