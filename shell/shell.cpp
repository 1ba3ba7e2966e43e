#include "shell/shell.h"

#include "base/url.h"

namespace lumaro::shell {

bool is_openable_url(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme == "mailto" || scheme == "tel") return url.size() > colon + 1;
  if (scheme != "http" && scheme != "https") return false;
  // A web address must at least name a host; "https:" alone or "https:///x" opens nothing useful.
  auto parsed = Url::parse(url);
  return parsed.has_value() && !parsed->host().empty();
}

}  // namespace lumaro::shell
