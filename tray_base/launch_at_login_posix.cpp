#include "tray_base/launch_at_login.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace lumaro {

namespace {

constexpr std::string_view kOperation = "launch at login";

// The autostart folder and its entries belong to the user's ordinary configuration, which other
// programs of the session read.
constexpr mode_t kAutostartDirMode = 0755;
constexpr mode_t kEntryFileMode = 0644;

}  // namespace

Status LaunchAtLogin::enable() const {
  const std::string text = LUMARO_TRY_WITH(autostart_entry_text(app_name_, executable_), kOperation);
  LUMARO_TRY_WITH(make_directories(entry_path_.parent_path(), kAutostartDirMode),
                  std::string(kOperation) + ": mkdir");
  LUMARO_TRY_WITH(replace_file_atomically(entry_path_, text, kEntryFileMode), kOperation);
  return ok();
}

Status LaunchAtLogin::disable() const {
  if (::unlink(entry_path_.c_str()) == 0) return ok();
  const int error = errno;
  if (error == ENOENT) return ok();
  return fail(kOperation, "remove: " + errno_text(error));
}

std::function<Status(bool on)> launch_at_login_switch(LoginProgram program, const EnvLookup& env) {
  return [entry = autostart_entry_path(program.app_id, env), name = std::move(program.app_name),
          executable = std::move(program.executable)](bool on) -> Status {
    if (!entry) return fail("launch at login", entry.error());
    LaunchAtLogin login(*entry, name, executable);
    return on ? login.enable() : login.disable();
  };
}

// The autostart entry is all there is: the session starts what the program wrote.
std::function<Result<bool>()> launch_at_login_state(LoginProgram, const EnvLookup&) { return {}; }

}  // namespace lumaro
