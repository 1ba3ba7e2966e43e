#include "tray_base/updater/updater_settings.h"

#include "base/json.h"
#include "base/url.h"

namespace lumaro {

namespace {

constexpr std::string_view kSection = "plugins.updater";

// A missing key reads as false, but a present one must be a boolean: null or the string "true" is
// an error.
Result<bool> read_bool(const Json& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end()) return false;
  if (!it->is_boolean()) return fail(std::string("`") + key + "` must be true or false");
  return it->get<bool>();
}

// One entry of another type rejects the whole list, so `["a", 1]` fails. An empty list is
// accepted.
Result<std::vector<std::string>> read_string_list(const Json& value, std::string_view key) {
  if (!value.is_array()) return fail("`" + std::string(key) + "` must be a list of strings");
  std::vector<std::string> out;
  for (const Json& item : value) {
    if (!item.is_string()) return fail("`" + std::string(key) + "` must be a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Names are matched exactly, including case: "Quiet" is refused as unknown.
Result<InstallMode> read_install_mode(const Json& value) {
  if (value.is_string()) {
    const auto& mode = value.get_ref<const std::string&>();
    if (mode == "basicUi") return InstallMode::basic_ui;
    if (mode == "quiet") return InstallMode::quiet;
    if (mode == "passive") return InstallMode::passive;
    return fail("unknown `installMode` `" + mode + "`, expected one of `basicUi`, `quiet`, `passive`");
  }
  return fail("`installMode` must be one of `basicUi`, `quiet`, `passive`");
}

Result<UpdaterSettings> read_section(const Json& section) {
  if (!section.is_object()) return fail("the section must be a JSON object");
  UpdaterSettings settings;

  if (auto it = section.find("endpoints"); it != section.end()) {
    settings.endpoints = LUMARO_TRY(read_string_list(*it, "endpoints"));
  }

  auto pubkey = section.find("pubkey");
  if (pubkey == section.end()) return fail("missing field `pubkey`");
  if (!pubkey->is_string()) return fail("`pubkey` must be a string");
  settings.pubkey = pubkey->get<std::string>();

  if (auto windows = section.find("windows"); windows != section.end() && !windows->is_null()) {
    if (!windows->is_object()) return fail("`windows` must be a JSON object");
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      settings.install_mode = LUMARO_TRY(read_install_mode(*mode));
    }
    if (auto args = windows->find("installerArgs"); args != windows->end()) {
      settings.installer_args = LUMARO_TRY(read_string_list(*args, "installerArgs"));
    }
  }

  for (auto [key, field] :
       {std::pair{"dangerousInsecureTransportProtocol",
                  &UpdaterSettings::dangerous_insecure_transport_protocol},
        std::pair{"dangerousAcceptInvalidCerts", &UpdaterSettings::dangerous_accept_invalid_certs},
        std::pair{"dangerousAcceptInvalidHostnames", &UpdaterSettings::dangerous_accept_invalid_hostnames}}) {
    settings.*field = LUMARO_TRY(read_bool(section, key));
  }

  for (const auto& endpoint : settings.endpoints) {
    auto url = Url::parse(endpoint);
    if (!url) return fail("invalid endpoint URL `" + endpoint + "`");
    if (!settings.dangerous_insecure_transport_protocol && url->scheme() != "https") {
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return settings;
}

}  // namespace

Result<UpdaterSettings> parse_updater_settings(std::string_view section_json) {
  const Json json = LUMARO_TRY_WITH(parse_json_strict(section_json), kSection);
  return LUMARO_TRY_WITH(read_section(json), kSection);
}

}  // namespace lumaro
