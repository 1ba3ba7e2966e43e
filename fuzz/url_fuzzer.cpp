// URLs from outside (navigations, download addresses, the manifest's package URLs) and the text
// helpers applied to hosts and cookie domains. Input: "url NUL host" (the host for with_host).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/url.h"
#include "fuzz/fuzz_support.h"

namespace lumaro {
namespace {

void check_text_helpers(std::string_view text) {
  const std::string lower = ascii_lower(text);
  const std::string upper = ascii_upper(text);
  fuzz::require(lower.size() == text.size() && upper.size() == text.size(), "case changes keep the length");
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    fuzz::require(letter || (lower[i] == c && upper[i] == c), "only ASCII letters change case");
    fuzz::require(!(lower[i] >= 'A' && lower[i] <= 'Z') && !(upper[i] >= 'a' && upper[i] <= 'z'),
                  "no letter keeps the other case");
  }
  const std::string_view stripped = strip_leading_dots(text);
  fuzz::require(!stripped.starts_with('.') && text.ends_with(stripped), "only leading dots are removed");
}

// The program passes a URL on as its text (to the web view, to the downloader), so the text must
// read back as the same URL.
void check_reads_back(const Url& url) {
  const std::string text = url.text();
  fuzz::require(!text.empty(), "a parsed URL has a text");
  auto again = Url::parse(text);
  fuzz::require(again.has_value(), "a URL's text parses again");
  fuzz::require(again->text() == text && again->host() == url.host() && again->path() == url.path(),
                "a URL's text reads back as the same URL");
}

}  // namespace
}  // namespace lumaro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  const std::string_view input = fuzz::as_text(data, size);
  check_text_helpers(input);
  const auto parts = fuzz::split_parts(input, 2);

  auto url = Url::parse(parts[0]);
  if (!url) return 0;
  (void)url->scheme();
  (void)url->query();
  (void)url->fragment();
  fuzz::require(!url->path().empty(), "a URL always has a path");
  check_reads_back(*url);

  Url copy = *url;
  fuzz::require(copy == *url, "a copy is equal");
  const Url moved = std::move(copy);
  fuzz::require(moved == *url, "a moved URL is equal");

  if (auto other = url->with_host(parts[1])) {
    fuzz::require(!other->host().empty(), "a replaced host is not empty");
    fuzz::require(
        other->scheme() == url->scheme() && other->path() == url->path() && other->query() == url->query(),
        "replacing the host keeps scheme, path and query");
    // libcurl takes a numeric host such as "2" as it is here, but reads it as the IPv4 address
    // "0.0.0.2" when the whole text is parsed, as a browser does; so the text must parse, and
    // read back unchanged from then on, but its host may be written out in full.
    auto reparsed = Url::parse(other->text());
    fuzz::require(reparsed.has_value(), "a URL with a replaced host parses again");
    check_reads_back(*reparsed);
  }
  return 0;
}
