#include "shell/shell.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/url.h"

namespace lumaro::shell {

Status App::spawn_worker(const std::string& name, std::function<void()> work) {
  try {
    std::thread thread([name, work = std::move(work)]() {
      // Linux keeps at most 15 characters of a thread name.
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      work();
    });
    thread.detach();
    return ok();
  } catch (const std::system_error& error) {
    return fail("spawn " + name, error.what());
  }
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
