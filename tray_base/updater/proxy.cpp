#include "tray_base/updater/proxy.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace lumaro {

namespace {

// GIO's proxy schemes and libcurl's names for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCurlSchemes{{
    {"http", "http"},
    {"https", "https"},
    {"socks4", "socks4"},
    {"socks4a", "socks4a"},
    // GIO's SOCKS5 proxy hands the host name to the proxy; libcurl does that with socks5h.
    {"socks5", "socks5h"},
    {"socks5h", "socks5h"},
}};

// The answer as libcurl takes it; nothing when libcurl cannot use it.
std::optional<ProxyChoice> curl_proxy(std::string_view answer) {
  const size_t separator = answer.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(answer.substr(0, separator));
  const std::string_view rest = answer.substr(separator + 3);
  if (scheme == "direct") return ProxyChoice{};
  const auto known = std::find_if(kCurlSchemes.begin(), kCurlSchemes.end(),
                                  [&scheme](const auto& entry) { return entry.first == scheme; });
  if (known == kCurlSchemes.end()) return std::nullopt;
  // A proxy without a host is no proxy.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return std::nullopt;
  return ProxyChoice{std::string(known->second) + "://" + std::string(rest)};
}

}  // namespace

Result<ProxyChoice> choose_proxy(const ProxyLookup& lookup, const std::string& url) {
  if (!lookup) return ProxyChoice{};
  auto answers = lookup(url);
  if (!answers) return fail("proxy", without_credentials(answers.error()));
  if (answers->empty()) return fail("proxy", "no answer for " + without_credentials(url));
  for (const std::string& answer : *answers) {
    if (auto usable = curl_proxy(answer)) return std::move(*usable);
  }
  return fail("proxy", "none of these can be used: " + without_credentials(join(*answers, ", ")));
}

std::string without_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos) break;
    const size_t authority_start = separator + 3;
    out.append(text.substr(0, authority_start));
    text.remove_prefix(authority_start);
    // The authority ends where the path, query or fragment begins, or where the URL itself ends
    // in the surrounding words. A password may hold any other character ("," and ";" included).
    const size_t end = std::min(text.find_first_of("/?#"), text.find_first_of(" \t\r\n\"<>"));
    const std::string_view authority = text.substr(0, end);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) text.remove_prefix(at + 1);
  }
  out.append(text);
  return out;
}

}  // namespace lumaro
