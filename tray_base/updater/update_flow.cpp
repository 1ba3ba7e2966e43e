#include "tray_base/updater/update_flow.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace lumaro {

namespace {

constexpr std::string_view kStatusEvent = "updater:status";

void write_log(const UpdateContext& context, const std::string& line) {
  if (context.log) {
    context.log(line);
  } else {
    log_line(line);
  }
}

void show(const UpdateContext& context, bool interactive, const std::string& app_name,
          std::string_view subject, const std::string& text) {
  if (!interactive) return;
  show_update_dialog(*context.shell, app_name + " \u2014 " + std::string(subject), text);
}

// At shutdown a check ends without boxes or events: nobody is left to read them.
bool stopped(const UpdateContext& context, const std::string& error) {
  if (!context.stop.stop_requested()) return false;
  write_log(context, "[updater] stopped: " + error);
  return true;
}

std::string version_text(const std::string& version) {
  auto parsed = SemVer::parse(version);
  return parsed ? parsed->text() : version;
}

}  // namespace

UpdateContext make_update_context(std::shared_ptr<UpdateShell> shell, std::shared_ptr<TrayBaseState> state,
                                  std::shared_ptr<QuitFlag> quit_flag, const UpdaterSettings& settings,
                                  UpdaterBuild build, LaunchInfo launch, std::stop_token stop) {
  UpdateContext context;
  context.shell = std::move(shell);
  context.state = std::move(state);
  context.quit_flag = std::move(quit_flag);
  context.product_name = build.product_name;
  context.running_version = build.version;
  context.is_release_build = build.release_build;
  context.launch = std::move(launch);
  context.stop = std::move(stop);
  context.make_updater =
      [settings, build = std::move(build)](std::stop_token stop) -> Result<std::unique_ptr<UpdaterOps>> {
    auto env = native_updater_environment(settings, build.version, build.installer_kind, build.product_name);
    env.http.cancel = std::move(stop);
    auto updater = Updater::create(settings, std::move(env));
    if (!updater) return fail(updater.error());
    return std::unique_ptr<UpdaterOps>(std::move(*updater));
  };
  return context;
}

void show_update_dialog(UpdateShell& shell, const std::string& title, const std::string& text) {
  shell.show_info_dialog(title, text);
}

void emit_update_status(UpdateShell& shell, std::string_view status, std::optional<std::string_view> detail) {
  // Written by hand: the page reads "detail" before "status".
  std::string payload = "{\"detail\":";
  payload += detail ? json_quote(*detail) : "null";
  payload += ",\"status\":";
  payload += json_quote(status);
  payload += "}";
  shell.emit_event(std::string(kStatusEvent), payload);
}

void check_for_updates(const UpdateContext& context, bool interactive) {
  const std::string app_name = context.state ? context.state->app_name : context.product_name;
  UpdateShell& shell = *context.shell;

  auto updater = context.make_updater(context.stop);
  if (!updater) {
    write_log(context, "[updater] unavailable: " + updater.error());
    show(context, interactive, app_name, "Check for Updates",
         "Could not check for updates.\n\n" + updater.error());
    emit_update_status(shell, "error", updater.error());
    return;
  }

  if (interactive) emit_update_status(shell, "checking", std::nullopt);

  auto checked = (*updater)->check();
  if (!checked) {
    if (stopped(context, checked.error())) return;
    write_log(context, "[updater] check failed: " + checked.error());
    show(context, interactive, app_name, "Check for Updates",
         "Could not check for updates.\n\n" + checked.error());
    emit_update_status(shell, "error", checked.error());
    return;
  }

  if (!checked->has_value()) {
    const std::string current = version_text(context.running_version);
    show(context, interactive, app_name, "Up to Date",
         "You're running the latest version (" + current + ").");
    emit_update_status(shell, "uptodate", current);
    return;
  }

  const UpdateCandidate& candidate = **checked;
  const std::string current = candidate.current_version.text();
  const std::string found = candidate.version.text();
  write_log(context, "[updater] found " + current + " -> " + found + ", downloading\u2026");

  const std::string available = "Version " + found + " is available (you have " + current + ").\n\n";
  if (!context.is_release_build) {
    show(context, interactive, app_name, "Update Available",
         available + "Install a release build to apply updates.");
    emit_update_status(shell, "available", found);
    return;
  }
  show(context, interactive, app_name, "Update Available", available + "Downloading and installing\u2026");
  emit_update_status(shell, "available", found);

  if (stopped(context, "before the download of " + found)) return;

  // From here on an exit request is let through at once; a close still hides the window, since
  // the install may fail and leave the application running.
  if (context.quit_flag) context.quit_flag->begin_install();
  // The hook stays registered: the application keeps running if the install fails.
  if (context.state)
    run_before_quit_hook(*context.state, TrayBaseState::HookUse::share, context.before_quit_limit,
                         context.spawn);

  auto installed = (*updater)->download_and_install(
      candidate, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (installed) {
    installed = shell.restart(context.launch);
    if (installed) return;  // a real restart never returns; only a stand-in shell gets here
  }

  if (context.quit_flag) context.quit_flag->end_install();
  if (stopped(context, installed.error())) return;
  write_log(context, "[updater] install failed: " + installed.error());
  show(context, interactive, app_name, "Update Failed",
       "Could not install the update.\n\n" + installed.error());
  emit_update_status(shell, "error", installed.error());
}

void run_update_loop(std::shared_ptr<const UpdateContext> context, const UpdateSleep& sleep) {
  do {
    std::shared_ptr<const UpdateContext> copy = context;
    check_for_updates(*copy, /*interactive=*/false);
  } while (sleep(update_check_interval));
}

void start_update_thread(std::shared_ptr<const UpdateContext> context, const SpawnFn& spawn,
                         UpdateSleep wait) {
  // Without the thread there are no background checks; manual checks still work.
  (void)spawn("updater",
              [context = std::move(context), wait = std::move(wait)] { run_update_loop(context, wait); });
}

void start_manual_update_check(std::shared_ptr<const UpdateContext> context, const SpawnFn& spawn) {
  // Nothing was started, so nothing will be reported; there is no one else to tell.
  (void)spawn("update-check",
              [context = std::move(context)] { check_for_updates(*context, /*interactive=*/true); });
}

}  // namespace lumaro
