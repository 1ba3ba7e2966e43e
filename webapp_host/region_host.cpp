#include "webapp_host/region_host.h"

#include "base/log.h"

namespace lumaro {

namespace {

// The stored preference when it is a JSON string, read under the settings lock.
std::optional<std::string> stored_host_preference(TrayBaseState& state) {
  return state.with_settings([](const PersistedSettings& settings) -> std::optional<std::string> {
    auto it = settings.extra.find(std::string(kHostPreferenceKey));
    if (it == settings.extra.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
  });
}

}  // namespace

std::optional<std::string> canonical_region_host(const Provider& provider, std::string_view host) {
  const std::string name = ascii_lower(strip_leading_dots(host));
  if (name.empty()) return std::nullopt;
  if (name == provider.global_service_domain || name == provider.global_web_host) {
    return provider.global_web_host;
  }
  if (name == provider.china_service_domain || name == provider.china_web_host) {
    return provider.china_web_host;
  }
  return std::nullopt;
}

Url BaseUrl::get() const {
  std::lock_guard lock(mutex_);
  return url_;
}

void BaseUrl::set(Url url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

bool BaseUrl::move_to_host(std::string_view host) {
  std::lock_guard lock(mutex_);
  if (url_.host() == host) return false;
  auto moved = url_.with_host(host);
  if (!moved) return false;
  url_ = std::move(*moved);
  return true;
}

Url choose_start_url(const Provider& provider, TrayBaseState* state, const Url& start,
                     std::optional<std::string> cookie_hint) {
  std::optional<std::string> host;
  if (cookie_hint) host = canonical_region_host(provider, *cookie_hint);
  if (!host && state != nullptr) {
    if (auto stored = stored_host_preference(*state)) host = canonical_region_host(provider, *stored);
  }
  if (!host) return start;
  auto moved = start.with_host(*host);
  if (!moved) return start;
  save_host_preference(state, provider, *host);
  return *moved;
}

void save_host_preference(TrayBaseState* state, const Provider& provider, std::string_view host) {
  const auto canonical = canonical_region_host(provider, host);
  if (!canonical || state == nullptr) return;
  std::optional<std::string> error;
  state->with_settings([&](PersistedSettings& settings) {
    Json& value = settings.extra[std::string(kHostPreferenceKey)];
    if (value.is_string() && value.get_ref<const std::string&>() == *canonical) return;
    value = *canonical;
    if (auto saved = save_settings(state->settings_path, settings); !saved) error = saved.error();
  });
  if (error) log_line("[lumaro] save host preference: " + *error);
}

void clear_host_preference(TrayBaseState* state) {
  if (state == nullptr) return;
  std::optional<std::string> error;
  state->with_settings([&](PersistedSettings& settings) {
    if (settings.extra.erase(std::string(kHostPreferenceKey)) == 0) return;
    if (auto saved = save_settings(state->settings_path, settings); !saved) error = saved.error();
  });
  if (error) log_line("[lumaro] clear host preference: " + *error);
}

void switch_region_host(TrayBaseState* state, const Provider& provider, BaseUrl& base_url,
                        std::string_view host) {
  const auto canonical = canonical_region_host(provider, host);
  if (!canonical) return;
  // The settings lock is released before the base-URL lock is taken; the two are never held
  // together.
  save_host_preference(state, provider, *canonical);
  base_url.move_to_host(*canonical);
}

}  // namespace lumaro
