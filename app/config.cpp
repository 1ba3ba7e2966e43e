#include "app/config.h"

#include "app_config_generated.h"
#include "base/panic.h"

namespace lumaro {

const AppConfig& app_config() {
  static const AppConfig config = [] {
    namespace g = generated;
    AppConfig c;
    c.display_name = std::string(g::product_name);
    c.version = std::string(g::version);
    c.identifier = std::string(g::identifier);
    c.provider.start_url = std::string(g::start_url);
    c.provider.global_service_domain = std::string(g::global_service_domain);
    c.provider.china_service_domain = std::string(g::china_service_domain);
    c.provider.global_account_domain = std::string(g::global_account_domain);
    c.provider.china_account_domain = std::string(g::china_account_domain);
    c.provider.global_web_host = std::string(g::global_web_host);
    c.provider.china_web_host = std::string(g::china_web_host);
    for (auto host : g::sign_in_hosts) c.provider.sign_in_hosts.emplace_back(host);
    c.updater_section_json = std::string(g::updater_section_json);
    // The build refuses any other name (CMakeLists.txt), so this never panics.
    auto kind = parse_installer_kind(g::installer_kind);
    if (!kind) panic("configuration: unknown installer kind `" + std::string(g::installer_kind) + "`");
    c.installer_kind = *kind;
    c.release_build = g::release_build;
    c.installed_program = std::string(g::installed_program);
    c.install_helper = std::string(g::install_helper);
    c.pkexec = std::string(g::pkexec);
    c.elevate_as_root = g::elevate_as_root;
    return c;
  }();
  return config;
}

}  // namespace lumaro
