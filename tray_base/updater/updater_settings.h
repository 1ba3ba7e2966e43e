// The "updater" section of the static configuration, read and checked once at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumaro {

// How a Windows installer runs: with its basic window, silently, or with a progress window only.
enum class InstallMode { basic_ui, quiet, passive };

struct UpdaterSettings {
  std::vector<std::string> endpoints;               // manifest URLs, tried in order
  std::string pubkey;                               // Base64 text of a minisign public key file
  InstallMode install_mode = InstallMode::passive;  // "windows"."installMode"
  std::vector<std::string> installer_args;          // "windows"."installerArgs"
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

// Parses the section's JSON text. Unknown keys are ignored. Errors read
// "plugins.updater: {reason}"; an endpoint that is not https while insecure transport is not
// allowed gives the reason "The configured updater endpoint must use a secure protocol like
// `https`.". An empty endpoint list is accepted here; creating an updater from it fails later.
Result<UpdaterSettings> parse_updater_settings(std::string_view section_json);

}  // namespace lumaro
