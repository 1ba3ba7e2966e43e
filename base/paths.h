// Where the program's files live. The environment is passed in so that tests can give their own
// HOME and XDG folders (on Windows APPDATA and USERPROFILE) without touching the process's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace lumaro {

// Looks up an environment variable; the default reads the process environment (in UTF-8, on
// Windows too).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// $XDG_DATA_HOME (when absolute), else $HOME/.local/share. Error: "no HOME directory" when neither.
// On Windows the RoamingAppData known folder, else %APPDATA% (when absolute). Error:
// "no application data folder: {cause}" when neither.
Result<std::filesystem::path> user_data_dir(const EnvLookup& env);

// The per-user folder of this application: the user data folder joined with the application id.
// It holds settings.json, cookies.json and the web view's folder.
Result<std::filesystem::path> app_data_dir(const std::string& app_id, const EnvLookup& env);

// The folder for settings.json: the per-user folder when it could be resolved, else the current
// directory, else ".".
std::filesystem::path settings_dir(const Result<std::filesystem::path>& app_data);

// The user's Downloads folder, as an absolute path: XDG_DOWNLOAD_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (or ~/.config/user-dirs.dirs), else $HOME/Downloads, else
// Downloads in the current folder. On Windows the Downloads known folder (which the user may have
// moved), else %USERPROFILE%\Downloads, else Downloads in the current folder. Not created here.
std::filesystem::path downloads_dir(const EnvLookup& env);

}  // namespace lumaro
