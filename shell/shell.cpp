#include "shell/shell.h"

#include <algorithm>

#include "base/url.h"

namespace lumaro::shell {

double zoom_after(double current, Zoom how) {
  constexpr double kStep = 1.1;
  switch (how) {
    case Zoom::in:
      return std::min(kMaxZoom, current * kStep);
    case Zoom::out:
      return std::max(kMinZoom, current / kStep);
    case Zoom::reset:
      break;
  }
  return 1.0;
}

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
