// The static configuration of this build: identity, the provider's hosts and the updater section.
// The values come from the JSON configuration file through a generated header; everything else
// reads them through app_config() or receives the pieces it needs as arguments.
#pragma once

#include <string>

#include "tray_base/updater/installer_kind.h"
#include "webapp_host/provider.h"

namespace lumaro {

struct AppConfig {
  std::string display_name;  // also the product name
  std::string version;       // semantic version text, e.g. "2.0.7"
  std::string identifier;    // reverse-domain id; names the per-user data folder
  Provider provider;
  std::string updater_section_json;  // the "updater" object of the configuration, as written
  InstallerKind installer_kind = InstallerKind::none;
  bool release_build = true;
  std::string installed_program;  // where the package installs the program
  std::string install_helper;     // the root helper that installs a release
  std::string pkexec;
  bool elevate_as_root = false;
};

// The configuration this binary was built with.
const AppConfig& app_config();

}  // namespace lumaro
