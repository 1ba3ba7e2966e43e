#include "tray_base/updater/update_flow.h"

#include <utility>

#include "base/log.h"

namespace lumaro {

namespace {

void write_log(const UpdateContext& context, const std::string& line) {
  if (context.log) {
    context.log(line);
  } else {
    log_line(line);
  }
}

// Silent for background checks, so callers can describe each outcome without testing the flag
// themselves.
void show(const UpdateContext& context, bool interactive, const std::string& app_name,
          std::string_view subject, const std::string& text) {
  if (!interactive) return;
  show_update_dialog(*context.shell, app_name + " \u2014 " + std::string(subject), text);
}

// At shutdown a check ends without boxes or statuses: nobody is left to read them.
bool stopped(const UpdateContext& context, const std::string& error) {
  if (!context.stop.stop_requested()) return false;
  write_log(context, "[updater] stopped: " + error);
  return true;
}

}  // namespace

// An empty result means that the caller now holds the gate and must call leave(). A value is a
// copy of the current holder, taken under the lock, and the caller must not call leave() in that
// case.
std::optional<UpdateGate::Holder> UpdateGate::try_enter() {
  std::lock_guard lock(mutex_);
  if (holder_) return holder_;
  holder_ = Holder{};
  return std::nullopt;
}

// Replaces the holder without checking for one, so it is meant for the thread that has already
// entered the gate.
void UpdateGate::set_installing(std::string version) {
  std::lock_guard lock(mutex_);
  holder_ = Holder{true, std::move(version)};
}

void UpdateGate::leave() {
  std::lock_guard lock(mutex_);
  holder_.reset();
}

InstallRouteInfo install_route(const UpdaterBuild& build, std::string_view running_program) {
  if (!build.release_build) return {InstallRoute::development_build, {}, {}};
  // Windows installers put the program wherever the user chose; their copies always install.
  if (is_windows_installer(build.installer_kind)) return {InstallRoute::install, {}, {}};
  if (build.installer_kind == InstallerKind::deb) {
    if (running_program == build.installed_program) return {InstallRoute::install, {}, {}};
    return {InstallRoute::not_installed, "this copy does not run from " + build.installed_program,
            "This copy does not run from " + build.installed_program +
                ", where its package installs it, so it does not update itself. Start " +
                build.installed_program + " to update the installed program."};
  }
  // Installing the package over the system's copy would not change this one, and would ask for the
  // administrator's password for nothing.
  return {InstallRoute::not_installed, "this copy was built from source",
          "This copy was built from source and does not update itself. Build the new version from its "
          "source, or install the Debian package, which keeps itself up to date."};
}

UpdateContext make_update_context(std::shared_ptr<UpdateShell> shell, std::shared_ptr<TrayBaseState> state,
                                  std::shared_ptr<QuitFlag> quit_flag, const UpdaterSettings& settings,
                                  UpdaterBuild build, std::string_view running_program,
                                  std::stop_token stop) {
  UpdateContext context;
  context.shell = std::move(shell);
  context.state = std::move(state);
  context.quit_flag = std::move(quit_flag);
  context.product_name = build.product_name;
  context.running_version = build.version;
  InstallRouteInfo route = install_route(build, running_program);
  context.route = route.route;
  context.not_installed_reason = std::move(route.reason);
  context.not_installed_advice = std::move(route.advice);
  // On Windows the per-user installer needs no administrator, and the release is installed at
  // once; elsewhere the install asks for the administrator's password, which only the user's own
  // request may bring up.
  const bool windows_installer = is_windows_installer(build.installer_kind);
  context.offer_in_background = !windows_installer;
  // The NSIS installer waits for this process to end before it replaces the program, and the MSI
  // would find it running and ask about files in use: a Windows copy goes as soon as its installer
  // has started.
  context.after_install = windows_installer ? AfterInstall::exit_for_installer : AfterInstall::restart;
  context.stop = std::move(stop);
  context.make_updater =
      [settings, build = std::move(build)](std::stop_token stop) -> Result<std::unique_ptr<UpdaterOps>> {
    auto env = native_updater_environment(settings, build.version, build.installer_kind, build.product_name,
                                          build.install);
    env.http.cancel = std::move(stop);
    env.http.proxy = build.proxy_lookup;
    std::unique_ptr<Updater> updater = LUMARO_TRY(Updater::create(settings, std::move(env)));
    return std::unique_ptr<UpdaterOps>(std::move(updater));
  };
  return context;
}

// The callback needs a pointer to the finished object, so it is added after the context has moved
// to the heap. The result is const; other members, spawn among them, have to be set before this
// call.
std::shared_ptr<const UpdateContext> share_update_context(UpdateContext context) {
  auto shared = std::make_shared<UpdateContext>(std::move(context));
  // Weak: the context must not keep itself alive.
  shared->start_install = [weak = std::weak_ptr<const UpdateContext>(shared)] {
    // Does nothing if the context is gone or has no way to start threads. The locked pointer keeps
    // the context alive during the call.
    if (auto live = weak.lock(); live && live->spawn) start_manual_update_check(live, live->spawn);
  };
  return shared;
}

void show_update_dialog(UpdateShell& shell, const std::string& title, const std::string& text) {
  shell.show_info_dialog(title, text);
}

std::string_view update_status_name(UpdateStatus::Kind kind) {
  switch (kind) {
    case UpdateStatus::Kind::checking:
      return "checking";
    case UpdateStatus::Kind::available:
      return "available";
    case UpdateStatus::Kind::uptodate:
      return "uptodate";
    case UpdateStatus::Kind::error:
      return "error";
  }
  return "error";
}

void check_for_updates(const UpdateContext& context, bool interactive) {
  const std::string app_name = context.state ? context.state->app_name : context.product_name;
  UpdateShell& shell = *context.shell;

  if (auto busy = context.gate->try_enter()) {
    show(context, interactive, app_name, "Check for Updates",
         busy->installing ? "Version " + busy->version + " is being installed already."
                          : std::string("A check for updates is running already."));
    return;
  }
  struct Leave {
    UpdateGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*context.gate};

  auto updater = context.make_updater(context.stop);
  if (!updater) {
    write_log(context, "[updater] unavailable: " + updater.error());
    show(context, interactive, app_name, "Check for Updates",
         "Could not check for updates.\n\n" + updater.error());
    shell.report_status({UpdateStatus::Kind::error, updater.error()});
    return;
  }

  if (interactive) shell.report_status({UpdateStatus::Kind::checking, std::nullopt});

  auto checked = (*updater)->check();
  if (!checked) {
    if (stopped(context, checked.error())) return;
    write_log(context, "[updater] check failed: " + checked.error());
    show(context, interactive, app_name, "Check for Updates",
         "Could not check for updates.\n\n" + checked.error());
    shell.report_status({UpdateStatus::Kind::error, checked.error()});
    return;
  }

  if (!checked->has_value()) {
    const std::string& current = context.running_version;
    show(context, interactive, app_name, "Up to Date",
         "You're running the latest version (" + current + ").");
    shell.report_status({UpdateStatus::Kind::uptodate, current});
    return;
  }

  const UpdateCandidate& candidate = **checked;
  const std::string current = candidate.current_version.text();
  const std::string found = candidate.version.text();
  const std::string available = "Version " + found + " is available (you have " + current + ").\n\n";
  const std::string found_line = "[updater] found " + current + " -> " + found;

  switch (context.route) {
    case InstallRoute::development_build:
      write_log(context, found_line + ", downloading\u2026");
      show(context, interactive, app_name, "Update Available",
           available + "Install a release build to apply updates.");
      shell.report_status({UpdateStatus::Kind::available, found});
      return;
    case InstallRoute::not_installed:
      write_log(context, found_line + ", not installed: " + context.not_installed_reason);
      show(context, interactive, app_name, "Update Available", available + context.not_installed_advice);
      shell.report_status({UpdateStatus::Kind::available, found});
      return;
    case InstallRoute::install:
      break;
  }

  if (!interactive && context.offer_in_background) {
    write_log(context, found_line + ", offered for install");
    shell.report_status({UpdateStatus::Kind::available, found});
    shell.offer_update(app_name + " " + found + " is available",
                       candidate.notes && !candidate.notes->empty()
                           ? *candidate.notes
                           : std::string("A new version is ready to install."),
                       context.start_install);
    return;
  }

  write_log(context, found_line + ", downloading\u2026");
  show(context, interactive, app_name, "Update Available", available + "Downloading and installing\u2026");
  shell.report_status({UpdateStatus::Kind::available, found});

  if (stopped(context, "before the download of " + found)) return;

  context.gate->set_installing(found);
  // From here on an exit request is let through at once; a close still hides the window, since
  // the install may fail and leave the application running.
  if (context.quit_flag) context.quit_flag->begin_install();
  // The hook stays registered: the application keeps running if the install fails.
  if (context.state)
    run_before_quit_hook(*context.state, TrayBaseState::HookUse::share, context.before_quit_limit,
                         context.spawn);

  auto installed = (*updater)->download_and_install(
      candidate, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (installed && context.after_install == AfterInstall::exit_for_installer) {
    // The session was saved by the hook above; a second quit would only keep the installer waiting.
    shell.exit_for_installer();
    return;
  }
  if (installed) {
    // An application on its way out stays out: the new program starts at the next launch.
    if (stopped(context, found + " was installed; no restart at shutdown")) return;
    installed = shell.restart();
    if (installed) return;
  }

  if (context.quit_flag) context.quit_flag->end_install();
  if (stopped(context, installed.error())) return;
  write_log(context, "[updater] install failed: " + installed.error());
  show(context, interactive, app_name, "Update Failed",
       "Could not install the update.\n\n" + installed.error());
  shell.report_status({UpdateStatus::Kind::error, installed.error()});
}

// The first check runs at once and the wait comes after it. The loop ends when sleep returns
// false.
void run_update_loop(std::shared_ptr<const UpdateContext> context, const UpdateSleep& sleep) {
  do {
    std::shared_ptr<const UpdateContext> copy = context;
    check_for_updates(*copy, /*interactive=*/false);
  } while (sleep(update_check_interval));
}

// The closure takes over both the context and the wait function, so they last as long as the
// thread's work does.
void start_update_thread(std::shared_ptr<const UpdateContext> context, const SpawnFn& spawn,
                         UpdateSleep wait) {
  // Without the thread there are no background checks; manual checks still work.
  (void)spawn("updater",
              [context = std::move(context), wait = std::move(wait)] { run_update_loop(context, wait); });
}

// Returns without waiting for the check. If another one holds the gate, the new thread only shows
// the busy message and ends.
void start_manual_update_check(std::shared_ptr<const UpdateContext> context, const SpawnFn& spawn) {
  // Nothing was started, so nothing will be reported; there is no one else to tell.
  (void)spawn("update-check",
              [context = std::move(context)] { check_for_updates(*context, /*interactive=*/true); });
}

}  // namespace lumaro
