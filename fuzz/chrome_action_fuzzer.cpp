// Window-chrome actions read from the address of a navigation the page starts. The input is tried
// as a whole URL, and as the text after the reserved prefix on the provider's host, where most
// inputs would otherwise never reach the action names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz/fuzz_support.h"
#include "webapp_host/chrome_action.h"

namespace lumaro {
namespace {

void check(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return;
  auto action = parse_chrome_action(*url);
  if (!action) return;
  // An action is only ever the exact segment after the first prefix in the path.
  const std::string path = url->path();
  const size_t at = path.find(kChromeActionPrefix);
  fuzz::require(at != std::string::npos, "an action comes from a path with the prefix");
  const std::string_view after = std::string_view(path).substr(at + kChromeActionPrefix.size());
  const std::string_view name = chrome_action_name(*action);
  fuzz::require(after.starts_with(name) && (after.size() == name.size() || after[name.size()] == '/'),
                "the action is the whole segment after the prefix");
}

}  // namespace
}  // namespace lumaro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  const std::string_view text = fuzz::as_text(data, size);
  check(text);
  check("https://www.tandor.com" + std::string(kChromeActionPrefix) + std::string(text));
  return 0;
}
