// Launch at login through an XDG autostart entry: a desktop entry in the user's autostart folder
// that the session starts at login. The entry starts the program without arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"

namespace lumaro {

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

}  // namespace lumaro
