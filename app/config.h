// The static configuration of this build: identity, the provider's hosts and the updater section.
// The values come from the JSON configuration file through a generated header; everything else
// reads them through app_config() or receives the pieces it needs as arguments.
#pragma once

#include <string>
#include <vector>

namespace lumaro {

// The calendar provider's domains and hosts, by role.
struct Provider {
  std::string start_url;              // the calendar page on the global web host
  std::string global_service_domain;  // e.g. "tandor.com"
  std::string china_service_domain;   // the China-mainland form of the service domain
  std::string global_account_domain;  // e.g. "tandorid.com"
  std::string china_account_domain;
  std::string global_web_host;        // "www." + global service domain
  std::string china_web_host;         // "www." + China-mainland service domain
  std::vector<std::string> sign_in_hosts;  // three per account domain, compared exactly

  // The four registrable domains whose cookies belong to the provider.
  std::vector<std::string> provider_domains() const {
    return {global_service_domain, global_account_domain, china_service_domain, china_account_domain};
  }
};

struct AppConfig {
  std::string display_name;  // also the product name
  std::string version;       // semantic version text, e.g. "2.0.7"
  std::string identifier;    // reverse-domain id; names the per-user data folder
  Provider provider;
  std::string updater_section_json;  // the "updater" object of the configuration, as written
  std::string installer_kind;        // "deb", "nsis", "msi" or empty
  bool release_build = true;
};

// The configuration this binary was built with.
const AppConfig& app_config();

}  // namespace lumaro
