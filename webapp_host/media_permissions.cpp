#include "webapp_host/media_permissions.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "base/url.h"
#include "webapp_host/cookies/cookie_file.h"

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

MediaPermissions::MediaPermissions(shell::App& app, Provider provider, std::string display_name,
                                   std::shared_ptr<TrayBaseState> tray_state)
    : app_(app),
      provider_(std::move(provider)),
      display_name_(std::move(display_name)),
      tray_state_(std::move(tray_state)) {}

void MediaPermissions::on_permission(shell::PermissionRequest request) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto url = Url::parse(request.origin_url);
  if (!url || url->scheme() != "https" || !is_provider_domain(provider_, url->host()))
    return request.answer(false);
  const std::string host = ascii_lower(url->host());
  auto remembered = [&] {
    return tray_state_->with_settings(
        [&](PersistedSettings& settings) { return remembered_media_answer(settings, host); });
  };
  switch (request.permission) {
    case shell::Permission::notifications:
    case shell::Permission::screen:
      return request.answer(true);
    case shell::Permission::media_devices:
      return request.answer(remembered().value_or(false));
    case shell::Permission::media:
      break;
    case shell::Permission::other:
      return request.answer(false);
  }
  if (auto answer = remembered()) return request.answer(*answer);
  // One question per host: requests made while it is open wait for its answer.
  auto& waiting = questions_[host];
  waiting.push_back(std::move(request.answer));
  if (waiting.size() > 1) return;
  shell::App::Question question{display_name_ + " — Camera and Microphone",
                                host + " wants to use your camera and microphone.", "_Allow", "_Deny"};
  auto asked = app_.ask(std::move(question), [weak = weak_from_this(), host](std::optional<bool> allow) {
    if (auto self = weak.lock()) self->on_answer(host, allow);
  });
  if (!asked) {
    log_line("[lumaro] " + asked.error());
    on_answer(host, std::nullopt);
  }
}

void MediaPermissions::on_answer(const std::string& host, std::optional<bool> allow) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // Only a choice is remembered: a box closed without one asks again next time.
  if (allow) {
    tray_state_->with_settings([&](PersistedSettings& settings) {
      remember_media_answer(settings, host, *allow);
      if (auto saved = save_settings(tray_state_->settings_path, settings); !saved)
        log_line("[lumaro] " + saved.error());
    });
  }
  auto waiting = questions_.extract(host);
  if (waiting.empty()) return;
  for (auto& answer : waiting.mapped()) answer(allow.value_or(false));
}

}  // namespace lumaro
