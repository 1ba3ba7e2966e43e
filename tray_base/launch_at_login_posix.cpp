#include "tray_base/launch_at_login.h"

#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/text.h"

namespace lumaro {

namespace {

constexpr std::string_view kEntryOperation = "autostart entry";

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that take a backslash inside quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// The escapes of a string value. A reader drops leading spaces, hence "\s" for one.
std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      out += "\\\\";
    } else if (text[i] == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += text[i];
    }
  }
  return out;
}

// One Exec argument: quoted when it holds a reserved character, "%" doubled so that it is not
// read as a field code. The string-value escapes come on top of this.
std::string quote_exec_argument(std::string_view argument) {
  const bool quoted = argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (char c : argument) {
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(const std::string& app_id, const EnvLookup& env) {
  const std::string file_name = app_id + ".desktop";
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / "autostart" / file_name;
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "autostart" / file_name;
  }
  return fail("no HOME directory");
}

Result<std::string> autostart_entry_text(std::string_view app_name, std::string_view executable) {
  if (executable.empty()) return fail(kEntryOperation, "empty program path");
  if (has_control_character(executable)) {
    return fail(kEntryOperation, "program path holds a control character");
  }
  if (!is_valid_utf8(executable)) return fail(kEntryOperation, "program path is not UTF-8");
  if (!executable.starts_with('/')) {
    return fail(kEntryOperation, "program path is not absolute: " + std::string(executable));
  }
  if (has_control_character(app_name)) return fail(kEntryOperation, "name holds a control character");
  if (!is_valid_utf8(app_name)) return fail(kEntryOperation, "name is not UTF-8");

  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += escape_string_value(app_name);
  text += "\nExec=";
  text += escape_string_value(quote_exec_argument(executable));
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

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
