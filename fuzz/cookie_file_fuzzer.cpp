// cookies.json as read at start-up: the text of the file, any bytes at all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/webapp_host/test_provider.h"
#include "webapp_host/cookies/cookie_file.h"

namespace lumaro {
namespace {

// A fixed clock, so that a finding replays the same way.
constexpr int64_t kNow = 1700000000;

void check_round_trip(const std::vector<StoredCookie>& cookies) {
  // The program writes the file from what it read; reading that back must change nothing.
  const std::string written = serialise_cookies(cookies);
  auto reread = parse_cookies(written);
  fuzz::require(reread.has_value(), "serialised cookies parse again");
  fuzz::require(*reread == cookies, "serialised cookies read back unchanged");
  fuzz::require(serialise_cookies(*reread) == written, "serialising what was read back gives the same bytes");
}

}  // namespace
}  // namespace lumaro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  auto cookies = parse_cookies(fuzz::as_text(data, size));
  if (!cookies) return 0;
  check_round_trip(*cookies);

  static const Provider provider = testing::test_provider();
  std::vector<StoredCookie> restored;
  for (const StoredCookie& cookie : *cookies) {
    (void)is_provider_domain(provider, cookie.domain);
    (void)is_auth_cookie_name(cookie.name);
    const std::string canonical = canonical_cookie_domain(provider, cookie.domain);
    fuzz::require(canonical_cookie_domain(provider, canonical) == canonical,
                  "a canonical domain is its own canonical form");
    StoredCookie repaired = normalize_for_restore(provider, cookie, kNow);
    fuzz::require(!repaired.path.empty() && !repaired.url.empty() && repaired.expiration_date > kNow,
                  "a restored cookie has a path, a url and an expiry after now");
    fuzz::require(normalize_for_restore(provider, repaired, kNow) == repaired,
                  "repairing a repaired cookie changes nothing");
    restored.push_back(std::move(repaired));
  }
  check_round_trip(restored);

  std::vector<StoredCookie> reversed(cookies->rbegin(), cookies->rend());
  fuzz::require(cookie_fingerprint(reversed) == cookie_fingerprint(*cookies),
                "the fingerprint does not depend on the order of the cookies");
  return 0;
}
