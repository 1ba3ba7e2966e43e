#include "webapp_host/media_permissions.h"

#include <string>

namespace lumaro {

std::optional<bool> remembered_media_answer(const PersistedSettings& settings, std::string_view host) {
  auto stored = settings.extra.find(std::string(kMediaPermissionsKey));
  if (stored == settings.extra.end() || !stored->second.is_object()) return std::nullopt;
  auto answer = stored->second.find(std::string(host));
  if (answer == stored->second.end() || !answer->is_string()) return std::nullopt;
  if (*answer == "allow") return true;
  if (*answer == "deny") return false;
  return std::nullopt;
}

void remember_media_answer(PersistedSettings& settings, std::string_view host, bool allow) {
  Json& stored = settings.extra[std::string(kMediaPermissionsKey)];
  if (!stored.is_object()) stored = Json::object();
  stored[std::string(host)] = allow ? "allow" : "deny";
}

}  // namespace lumaro
