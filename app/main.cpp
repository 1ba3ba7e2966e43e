// Entry point: builds the shell context on a thread with a deep stack, then hands the application
// to the web-app host, which runs the event loop on this thread until an exit request goes through.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app/config.h"
#include "base/log.h"
#include "shell/shell.h"
#include "shell/stack_thread.h"
#include "webapp_host/app_host.h"

namespace lumaro::embedded {
extern const std::string_view index_html;
extern const std::string_view window_icon_rgba;
}  // namespace lumaro::embedded

namespace {

constexpr int kWindowIconSize = 32;

lumaro::shell::ShellContext build_shell_context() {
  const auto& config = lumaro::app_config();
  if (lumaro::embedded::window_icon_rgba.size() != kWindowIconSize * kWindowIconSize * 4) {
    throw std::runtime_error("default window icon: not 32 x 32 RGBA pixels");
  }
  lumaro::shell::ShellContext context;
  context.product_name = config.display_name;
  context.version = config.version;
  context.identifier = config.identifier;
  context.pages.emplace("index.html", lumaro::embedded::index_html);
  context.default_window_icon_rgba = lumaro::embedded::window_icon_rgba;
  context.default_window_icon_size = kWindowIconSize;
  return context;
}

}  // namespace

int main() {
  const auto& config = lumaro::app_config();
  lumaro::AppDescriptor descriptor{config.display_name, config.provider.start_url};

  auto context = lumaro::shell::run_on_stack<lumaro::shell::ShellContext>(
      lumaro::shell::kContextStackBytes, "build-context", build_shell_context);
  if (!context) {
    if (context.error().kind == lumaro::shell::StackThreadFailure::Kind::not_created) {
      lumaro::panic("unable to create thread with 8MiB stack");
    }
    lumaro::log_line("creating the generated shell context panicked: " + context.error().message);
    return 101;
  }

  int code = lumaro::run(std::move(descriptor), std::move(*context));
  // Worker threads may still be running; the process ends here without unwinding under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
