#include "base/url.h"

#include <curl/curl.h>

#include <algorithm>

namespace lumaro {

struct Url::Handle {
  CURLU* url;
  explicit Handle(CURLU* u) : url(u) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { curl_url_cleanup(url); }
};

namespace {

std::string get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

// libcurl's own copy leaves out an IPv6 zone id ("[fe80::1%25eth0]"), which would make the copy
// another address; it is carried over by hand.
CURLU* duplicate(CURLU* url) {
  CURLU* copy = curl_url_dup(url);
  if (copy == nullptr) return nullptr;
  const std::string zone = get_part(url, CURLUPART_ZONEID);
  if (!zone.empty()) (void)curl_url_set(copy, CURLUPART_ZONEID, zone.c_str(), 0);
  return copy;
}

// Whether libcurl holds a host that its text can carry. It keeps a '%' that starts no escape ("w%")
// in the host and escapes it again at every reading of the text, which so changes each time; and it
// decodes "%7f" into a DEL byte, which makes a text that it refuses to read. A URL is handed on as
// its text (to the web view, to the downloader), so either is no URL here.
bool host_reads_back(CURLU* url) {
  const std::string host = get_part(url, CURLUPART_HOST);
  return std::ranges::none_of(host, [](unsigned char c) { return c == '%' || c < 0x20 || c == 0x7f; });
}

}  // namespace

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Url::Url(const Url& other) : handle_(std::make_unique<Handle>(duplicate(other.handle_->url))) {}
Url& Url::operator=(const Url& other) {
  if (this != &other) handle_ = std::make_unique<Handle>(duplicate(other.handle_->url));
  return *this;
}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::optional<Url> Url::parse(std::string_view text) {
  // libcurl reads the text only up to a NUL byte and would silently drop the rest.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto handle = std::make_unique<Handle>(curl_url());
  if (handle->url == nullptr) return std::nullopt;
  const std::string owned(text);
  // Any scheme is accepted (the page may navigate anywhere); spaces and other bytes that a
  // browser would percent-encode are encoded rather than refused.
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  if (curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) return std::nullopt;
  // An authority is required: "about:blank" and "mailto:x" carry no host in the sense used here.
  if (owned.find("://") == std::string::npos) return std::nullopt;
  // A host written with escapes is decoded but not then read as an address: "h://%32" prints as
  // "h://2/", which reads back as "h://0.0.0.2/", the address a browser goes to. The URL is the one
  // its text reads back as, once that no longer changes.
  for (int round = 0;; ++round) {
    if (!host_reads_back(handle->url)) return std::nullopt;
    const std::string text = get_part(handle->url, CURLUPART_URL);
    auto again = std::make_unique<Handle>(curl_url());
    if (again->url == nullptr || curl_url_set(again->url, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
      return std::nullopt;
    }
    if (get_part(again->url, CURLUPART_URL) == text) break;
    if (round == 1) return std::nullopt;
    handle = std::move(again);
  }
  return Url(std::move(handle));
}

std::string Url::scheme() const { return get_part(handle_->url, CURLUPART_SCHEME); }
std::string Url::host() const { return get_part(handle_->url, CURLUPART_HOST); }
std::string Url::path() const {
  std::string p = get_part(handle_->url, CURLUPART_PATH);
  return p.empty() ? "/" : p;
}
std::string Url::query() const { return get_part(handle_->url, CURLUPART_QUERY); }
std::string Url::fragment() const { return get_part(handle_->url, CURLUPART_FRAGMENT); }
std::string Url::text() const { return get_part(handle_->url, CURLUPART_URL); }

std::optional<Url> Url::with_host(std::string_view host) const {
  // libcurl would stop reading the host at a NUL byte and use what comes before it.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  Url copy(*this);
  const std::string owned(host);
  if (curl_url_set(copy.handle_->url, CURLUPART_HOST, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // libcurl accepts some hosts on set that it then cannot print; re-check by reading back.
  if (copy.host().empty()) return std::nullopt;
  // It also takes control characters in a host, which leave a text that no longer parses; that
  // text is what the web view is given.
  if (!parse(copy.text())) return std::nullopt;
  return copy;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view strip_leading_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return text;
}

}  // namespace lumaro
