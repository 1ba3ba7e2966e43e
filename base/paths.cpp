#include "base/paths.h"

#include <system_error>

#include "base/wide.h"

namespace lumaro {

Result<std::filesystem::path> app_data_dir(const std::string& app_id, const EnvLookup& env) {
  const std::filesystem::path base = LUMARO_TRY(user_data_dir(env));
  return base / utf8_path(app_id);
}

std::filesystem::path settings_dir(const Result<std::filesystem::path>& app_data) {
  if (app_data) return *app_data;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  return ".";
}

}  // namespace lumaro
