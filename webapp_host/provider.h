// The calendar provider's domains and hosts, by role. The executable fills it in from its build
// configuration; the web-app host and the session routines take it as an argument.
#pragma once

#include <string>
#include <vector>

namespace lumaro {

struct Provider {
  std::string start_url;              // the calendar page on the global web host
  std::string global_service_domain;  // e.g. "tandor.com"
  std::string china_service_domain;   // the China-mainland form of the service domain
  std::string global_account_domain;  // e.g. "tandorid.com"
  std::string china_account_domain;
  std::string global_web_host;             // "www." + global service domain
  std::string china_web_host;              // "www." + China-mainland service domain
  std::vector<std::string> sign_in_hosts;  // three per account domain, compared exactly

  // The four registrable domains whose cookies belong to the provider.
  std::vector<std::string> provider_domains() const {
    return {global_service_domain, global_account_domain, china_service_domain, china_account_domain};
  }
};

}  // namespace lumaro
