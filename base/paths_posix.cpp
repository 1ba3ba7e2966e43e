#include "base/paths.h"

#include <cstdlib>

#include "base/fs.h"

namespace lumaro {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Reads XDG_DOWNLOAD_DIR from a user-dirs.dirs text. Values look like "$HOME/Downloads" or an
// absolute path in double quotes; a value equal to $HOME means the user switched the folder off.
std::optional<std::filesystem::path> download_dir_from_user_dirs(const std::string& text,
                                                                 const std::optional<std::string>& home) {
  std::optional<std::filesystem::path> found;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (line.size() < 2 || line.front() != '"') continue;
    auto close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string value(line.substr(1, close - 1));
    if (value.starts_with("$HOME")) {
      if (!home) continue;
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      value = *home + rest;
    } else if (!value.starts_with("/")) {
      continue;
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    std::filesystem::path dir = std::filesystem::path(value).lexically_normal();
    std::string home_text = home.value_or("");
    while (home_text.size() > 1 && home_text.back() == '/') home_text.pop_back();
    if (home && dir == std::filesystem::path(home_text).lexically_normal()) {
      found.reset();
      continue;
    }
    found = dir;  // the last entry wins, as with the shell's own reading of the file
  }
  return found;
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = non_empty(env, "HOME")) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return fail("no HOME directory");
}

namespace {

std::filesystem::path downloads_dir_as_given(const EnvLookup& env) {
  auto home = non_empty(env, "HOME");
  std::optional<std::filesystem::path> config_home;
  if (auto xdg = non_empty(env, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
    config_home = std::filesystem::path(*xdg);
  } else if (home) {
    config_home = std::filesystem::path(*home) / ".config";
  }
  if (config_home) {
    if (auto text = read_file(*config_home / "user-dirs.dirs")) {
      if (auto dir = download_dir_from_user_dirs(*text, home)) return *dir;
    }
  }
  if (home) return std::filesystem::path(*home) / "Downloads";
  return "Downloads";
}

}  // namespace

std::filesystem::path downloads_dir(const EnvLookup& env) {
  // The engine takes a download's destination only as an absolute file URI, so a relative HOME and
  // the current folder are made absolute here.
  std::filesystem::path dir = downloads_dir_as_given(env);
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute.lexically_normal();
}

}  // namespace lumaro
