// The provider every web-app host test uses, written out here so the tests do not depend on the
// configuration a build was made with, and a URL parser for test tables.
#pragma once

#include <stdexcept>
#include <string>

#include "base/url.h"
#include "webapp_host/provider.h"

namespace lumaro::testing {

inline Provider test_provider() {
  Provider provider;
  provider.start_url = "https://www.tandor.com/calendar";
  provider.global_service_domain = "tandor.com";
  provider.china_service_domain = "tandor.com.cn";
  provider.global_account_domain = "tandorid.com";
  provider.china_account_domain = "tandorid.com.cn";
  provider.global_web_host = "www.tandor.com";
  provider.china_web_host = "www.tandor.com.cn";
  provider.sign_in_hosts = {"signin.tandorid.com",    "auth.tandorid.com",    "account.tandorid.com",
                            "signin.tandorid.com.cn", "auth.tandorid.com.cn", "account.tandorid.com.cn"};
  return provider;
}

inline Url url(const char* text) {
  auto parsed = Url::parse(text);
  if (!parsed) throw std::runtime_error(std::string("bad test URL: ") + text);
  return *parsed;
}

}  // namespace lumaro::testing
