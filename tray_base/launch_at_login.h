// Launch at login, one switch behind this header for both platforms: `launch_at_login_switch` and
// `launch_at_login_state`. On Linux an XDG autostart entry: a desktop entry in the user's autostart
// folder that the session starts at login (launch_at_login_posix.cpp). On Windows a value in the
// user's Run key, which the shell reads at logon (launch_at_login_win.cpp, with the value's text in
// run_value.h). Either way the program starts without arguments. The build compiles one of the two,
// and each platform's own pieces below are declared for its build only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/result.h"

#ifdef _WIN32
#include "tray_base/run_value.h"
#endif

namespace lumaro {

// What the entry point knows about the program that is to start at login.
struct LoginProgram {
  std::string app_id;      // names the autostart entry on Linux
  std::string app_name;    // the entry's Name on Linux; the Run value's name on Windows
  std::string executable;  // the program file's absolute path
};

// The launch-at-login switch of this platform for `program`: true enables, false disables. On
// Linux the autostart entry (found through `env`), on Windows the Run value.
std::function<Status(bool on)> launch_at_login_switch(LoginProgram program, const EnvLookup& env);

// Whether the system will start `program` at login, where something besides the program's own
// switch decides it (Windows' Settings and Task Manager turn a Run value off without removing it);
// empty where the program's own entry is all there is (Linux).
std::function<Result<bool>()> launch_at_login_state(LoginProgram program, const EnvLookup& env);

#ifdef _WIN32

// The Run value named `value_name` (the product's name) under HKCU\{key}.
class RunKeyLaunchAtLogin {
 public:
  RunKeyLaunchAtLogin(std::string value_name, std::string executable, std::string key = std::string(kRunKey),
                      std::string approved_key = std::string(kStartupApprovedRunKey))
      : value_name_(std::move(value_name)),
        executable_(std::move(executable)),
        key_(std::move(key)),
        approved_key_(std::move(approved_key)) {}

  // Writes the value, replacing any earlier one, and turns a StartupApproved "off" into "on".
  // Errors: "launch at login: {cause}".
  Status enable() const;
  // Removes the value; one that is not there is success. Errors: "launch at login: {cause}".
  Status disable() const;
  // Whether Windows will start this program at logon: the value is there, starts this program,
  // and the user did not turn it off in Settings or Task Manager. Errors: "launch at login: {cause}".
  Result<bool> is_enabled() const;

 private:
  // The StartupApproved entry's bytes; empty when there is none.
  Result<std::vector<unsigned char>> approved_data() const;

  std::string value_name_;
  std::string executable_;
  std::string key_;
  std::string approved_key_;
};

#else

// $XDG_CONFIG_HOME/autostart/{app_id}.desktop when XDG_CONFIG_HOME is absolute, else
// $HOME/.config/autostart/{app_id}.desktop. Error: "no HOME directory" when neither.
Result<std::filesystem::path> autostart_entry_path(const std::string& app_id, const EnvLookup& env);

// The entry's text. `executable` must be an absolute path; it is quoted and escaped so that the
// session gets it back unchanged. Errors: "autostart entry: {cause}" for an empty or relative
// path, a control character in the path or the name, or either of them not being UTF-8.
Result<std::string> autostart_entry_text(std::string_view app_name, std::string_view executable);

class LaunchAtLogin {
 public:
  LaunchAtLogin(std::filesystem::path entry_path, std::string app_name, std::string executable)
      : entry_path_(std::move(entry_path)),
        app_name_(std::move(app_name)),
        executable_(std::move(executable)) {}

  const std::filesystem::path& entry_path() const { return entry_path_; }

  // Writes the entry, replacing any earlier one whole. Errors: "launch at login: {cause}".
  Status enable() const;
  // Removes the entry; one that is not there is success. Errors: "launch at login: {cause}".
  Status disable() const;

 private:
  std::filesystem::path entry_path_;
  std::string app_name_;
  std::string executable_;
};

#endif

}  // namespace lumaro
