#include "webapp_host/cookies/cookie_file.h"

#include <utility>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace lumaro {

namespace {

constexpr std::string_view kCookieFileName = "cookies.json";
// The stem of the file's temporary names ("cookies.tmp.{pid}"), kept as it has always been so that
// the start-up cleanup also finds what earlier versions left.
constexpr std::string_view kTemporaryStem = "cookies";
// Written in upper case because is_auth_cookie_name upper-cases its input before comparing; an
// entry with a lower-case letter would never match.
constexpr std::array<std::string_view, 2> kAuthCookieNames = {"X-TANDOR-WEBAUTH-TOKEN",
                                                              "X-TANDOR-DS-WEB-SESSION-TOKEN"};

bool is_at_or_below(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string cookie_url(std::string_view domain, std::string_view path) {
  std::string url = "https://";
  url.append(strip_leading_dots(domain));
  url.append(path.empty() ? std::string_view("/") : path);
  return url;
}

// All writers of this process share one temporary name; the session lock keeps them apart.
std::filesystem::path temporary_path(const std::filesystem::path& cookie_file) {
  // Placed beside the cookie file, since a rename is atomic only within one file system.
  return cookie_file.parent_path() / temporary_file_name(kTemporaryStem, ::getpid());
}

// --- Reading -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 9> kKeys = {"url",    "name",     "value",          "domain",  "path",
                                                   "secure", "httpOnly", "expirationDate", "sameSite"};
// Each value indexes kKeys and also the position in an element stored as an array, so the orders
// must change together: kDomain is 3, as "domain" is the fourth key.
enum Field : size_t { kUrl, kName, kValue, kDomain, kPath, kSecure, kHttpOnly, kExpirationDate, kSameSite };

// The values of one element in field order; nullptr where an object lacks the key.
using FieldValues = std::array<const Json*, kKeys.size()>;

// Reads typed fields and keeps the first error, so that the record reads as one list of fields.
class FieldReader {
 public:
  explicit FieldReader(const FieldValues& values) : values_(values) {}

  // `out` keeps its default when the field is absent or an error is already recorded. A JSON null
  // is a present value, so it fails as not a string, even for `url`.
  void text(Field field, std::string& out) {
    if (const Json* v = value(field)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        set_error(field, "is not a string");
      }
    }
  }

  void boolean(Field field, bool& out) {
    if (const Json* v = value(field)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        set_error(field, "is not a boolean");
      }
    }
  }

  // nlohmann keeps a number written with a fraction or an exponent as floating point, and an
  // integer above the signed range as unsigned.
  void integer(Field field, int64_t& out) {
    const Json* v = value(field);
    if (v == nullptr) return;
    // The unsigned test must come first, because is_number_integer() is also true for unsigned
    // numbers. 9223372036854775807 still fits; one more is out of range.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        set_error(field, "is out of range");
      } else {
        out = static_cast<int64_t>(u);
      }
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      set_error(field, "is not an integer");
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The value of a field; a missing one is an error except for `url`, which then stays empty.
  const Json* value(Field field) {
    // Once an error is set, every later read does nothing, which is what preserves the first
    // error.
    if (error_) return nullptr;
    const Json* v = values_[field];
    if (v == nullptr && field != kUrl) error_ = "missing key `" + std::string(kKeys[field]) + "`";
    return v;
  }
  void set_error(Field field, std::string_view what) {
    error_ = "`" + std::string(kKeys[field]) + "` " + std::string(what);
  }

  const FieldValues& values_;
  std::optional<std::string> error_;
};

// No check is needed between the reads; their order only decides which error is reported when
// several fields are bad.
Result<StoredCookie> read_fields(const FieldValues& values) {
  StoredCookie cookie;
  FieldReader reader(values);
  reader.text(kUrl, cookie.url);
  reader.text(kName, cookie.name);
  reader.text(kValue, cookie.value);
  reader.text(kDomain, cookie.domain);
  reader.text(kPath, cookie.path);
  reader.boolean(kSecure, cookie.secure);
  reader.boolean(kHttpOnly, cookie.http_only);
  reader.integer(kExpirationDate, cookie.expiration_date);
  reader.text(kSameSite, cookie.same_site);
  if (reader.error()) return fail(*reader.error());
  return cookie;
}

// Accepts two layouts: an object looked up by key, where unknown keys are ignored and missing ones
// stay nullptr, or an array of exactly nine values in field order. The pointers refer into
// `element`, so it must stay alive until read_fields returns.
Result<StoredCookie> read_element(const Json& element) {
  FieldValues values{};
  if (element.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = element.find(std::string(kKeys[i]));
      if (it != element.end()) values[i] = &*it;
    }
  } else if (element.is_array()) {
    if (element.size() != kKeys.size()) {
      return fail("expected " + std::to_string(kKeys.size()) + " values, got " +
                  std::to_string(element.size()));
    }
    for (size_t i = 0; i < kKeys.size(); ++i) values[i] = &element[i];
  } else {
    return fail("not an object or array");
  }
  return read_fields(values);
}

// --- Writing -------------------------------------------------------------------------------------

void append_member(std::string& out, std::string_view key, std::string_view json_value, bool last) {
  // `json_value` goes in as it is, so callers pass finished JSON text, with strings already
  // through json_quote.
  out.append("    ").append(json_quote(key)).append(": ").append(json_value);
  out.append(last ? "\n" : ",\n");
}

}  // namespace

std::string serialise_cookies(const std::vector<StoredCookie>& cookies) {
  if (cookies.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < cookies.size(); ++i) {
    const StoredCookie& c = cookies[i];
    out.append("  {\n");
    append_member(out, "url", json_quote(c.url), false);
    append_member(out, "name", json_quote(c.name), false);
    append_member(out, "value", json_quote(c.value), false);
    append_member(out, "domain", json_quote(c.domain), false);
    append_member(out, "path", json_quote(c.path), false);
    append_member(out, "secure", c.secure ? "true" : "false", false);
    append_member(out, "httpOnly", c.http_only ? "true" : "false", false);
    append_member(out, "expirationDate", std::to_string(c.expiration_date), false);
    append_member(out, "sameSite", json_quote(c.same_site), true);
    out.append(i + 1 < cookies.size() ? "  },\n" : "  }\n");
  }
  out.append("]");
  return out;
}

Result<std::vector<StoredCookie>> parse_cookies(std::string_view text) {
  const Json json = LUMARO_TRY_WITH(parse_json_strict(text), "parse cookies");
  if (!json.is_array()) return fail("parse cookies", "top-level value is not an array");
  std::vector<StoredCookie> cookies;
  cookies.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    StoredCookie cookie =
        LUMARO_TRY_WITH(read_element(json[i]), "parse cookies: element " + std::to_string(i));
    cookies.push_back(std::move(cookie));
  }
  return cookies;
}

// Only the host is lower-cased here; the provider's domains must already be in lower case and
// without a leading dot to match.
bool is_provider_domain(const Provider& provider, std::string_view host) {
  std::string h = ascii_lower(strip_leading_dots(host));
  if (h.empty()) return false;
  for (const std::string& domain : provider.provider_domains()) {
    if (is_at_or_below(h, domain)) return true;
  }
  return false;
}

std::string canonical_cookie_domain(const Provider& provider, std::string_view domain) {
  std::string d = ascii_lower(trim_ascii_space(domain));
  if (d.empty() || d.front() == '.') return d;
  for (const std::string& provider_domain : provider.provider_domains()) {
    if (d == provider_domain) return "." + d;
  }
  return d;
}

bool is_auth_cookie_name(std::string_view name) {
  std::string upper = ascii_upper(name);
  return std::ranges::find(kAuthCookieNames, upper) != kAuthCookieNames.end();
}

std::optional<StoredCookie> from_webview_cookie(const Provider& provider, const WebViewCookie& cookie,
                                                int64_t now_unix) {
  if (!cookie.domain) return std::nullopt;
  std::string_view domain = *cookie.domain;
  // The dot comes off here and canonical_cookie_domain decides whether one belongs, so for a
  // provider domain ".example.com" and "example.com" are stored alike.
  if (domain.starts_with('.')) domain.remove_prefix(1);
  if (!is_provider_domain(provider, domain)) return std::nullopt;

  StoredCookie stored;
  stored.name = cookie.name;
  stored.value = cookie.value;
  stored.domain = canonical_cookie_domain(provider, domain);
  stored.path = cookie.path.value_or("/");
  stored.url = cookie_url(stored.domain, stored.path);
  // A cookie with its own expiry keeps it, even one in the past. Otherwise the lifetime is added
  // to the save time: 1000 gives 1000 + 15552000 = 15553000.
  stored.expiration_date = cookie.expiry == WebViewCookie::Expiry::at
                               ? cookie.expires_unix
                               : std::max<int64_t>(now_unix, 0) + kSessionCookieLifetimeSeconds;
  stored.secure = cookie.secure.value_or(true);
  stored.http_only = cookie.http_only.value_or(false);
  switch (cookie.same_site.value_or(CookieSameSite::lax)) {
    case CookieSameSite::strict:
      stored.same_site = "strict";
      break;
    case CookieSameSite::none:
      stored.same_site = "no_restriction";
      break;
    case CookieSameSite::lax:
      stored.same_site = "lax";
      break;
  }
  return stored;
}

StoredCookie normalize_for_restore(const Provider& provider, StoredCookie cookie, int64_t now_unix) {
  now_unix = std::max<int64_t>(now_unix, 0);
  cookie.domain = canonical_cookie_domain(provider, cookie.domain);
  if (cookie.path.empty()) cookie.path = "/";
  // Runs after the domain and path repairs because it builds on both; a url already present is
  // left as it is.
  if (cookie.url.empty()) cookie.url = cookie_url(cookie.domain, cookie.path);
  // An expiry equal to now counts as expired, and so does the default 0: at a now of 1000 both
  // become 15553000.
  if (cookie.expiration_date <= now_unix) cookie.expiration_date = now_unix + kSessionCookieLifetimeSeconds;
  return cookie;
}

// Sorting removes the listing order. Path, flags and expiry are left out, so a change in those
// alone causes no save; otherwise session cookies, whose expiry moves with the clock, would look
// new at each poll.
std::string cookie_fingerprint(const std::vector<StoredCookie>& cookies) {
  std::vector<std::string> parts;
  parts.reserve(cookies.size());
  for (const StoredCookie& c : cookies) parts.push_back(c.name + '\n' + c.domain + '\n' + c.value);
  std::ranges::sort(parts);
  // The length is given because a plain "\0" literal would convert to an empty view and the parts
  // would run together.
  return join(parts, std::string_view("\0", 1));
}

std::optional<std::vector<StoredCookie>> load_stored_cookies(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto cookies = parse_cookies(*bytes);
  if (!cookies || cookies->empty()) return std::nullopt;
  return std::move(*cookies);
}

int64_t system_unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<int64_t>(seconds.count(), 0);
}

// --- CookieFile ----------------------------------------------------------------------------------

CookieFile::CookieFile(Provider provider, DataDirResolver app_data_dir, Clock clock)
    : provider_(std::move(provider)), app_data_dir_(std::move(app_data_dir)), clock_(std::move(clock)) {}

int64_t CookieFile::now() const { return std::max<int64_t>(clock_(), 0); }

Result<std::filesystem::path> CookieFile::cookie_file_path() const {
  const std::filesystem::path dir = LUMARO_TRY_WITH(app_data_dir_(), "app_data_dir");
  return dir / kCookieFileName;
}

Status CookieFile::persist_session_cookies(CookieSource& webview) {
  if (cookie_busy()) return ok();
  auto session = lock_session();
  // A sign-out may have run while this save waited for the lock; it must not be undone.
  if (cookie_busy()) return ok();

  // Read before the listing: a change the engine reports while the listing runs makes the next
  // poll list again rather than take this save as current.
  const std::optional<uint64_t> changes = webview.change_count();
  const std::vector<WebViewCookie> listed = LUMARO_TRY_WITH(webview.list_cookies(), "cookies()");
  const int64_t now_unix = now();
  std::vector<StoredCookie> current;
  for (const WebViewCookie& cookie : listed) {
    if (auto stored = from_webview_cookie(provider_, cookie, now_unix)) current.push_back(std::move(*stored));
  }

  // The poll's usual case, nothing changed since the last write, ends here: without reading the
  // file, which only matters for a save that would write.
  std::string fingerprint = cookie_fingerprint(current);
  {
    std::lock_guard fingerprint_lock(fingerprint_mutex_);
    if (last_saved_fingerprint_ == fingerprint) {
      checked_changes_ = changes;
      return ok();
    }
  }

  const std::filesystem::path path = LUMARO_TRY(cookie_file_path());
  std::vector<StoredCookie> stored = load_stored_cookies(path).value_or(std::vector<StoredCookie>{});

  // A file holding a signed-in session is never replaced by a set without one; only the sign-out
  // reset empties it.
  auto has_auth = [](const std::vector<StoredCookie>& list) {
    return std::ranges::any_of(list, [](const StoredCookie& c) { return is_auth_cookie_name(c.name); });
  };
  if (has_auth(stored) && !has_auth(current)) {
    // Until the engine changes, every later save would come to the same refusal.
    std::lock_guard fingerprint_lock(fingerprint_mutex_);
    checked_changes_ = changes;
    return ok();
  }

  std::string previous;
  {
    std::lock_guard fingerprint_lock(fingerprint_mutex_);
    checked_changes_ = changes;
    if (last_saved_fingerprint_ == fingerprint) return ok();
    previous = std::exchange(last_saved_fingerprint_, std::move(fingerprint));
  }

  Status written = make_directories(path.parent_path());
  if (!written) {
    written = fail("mkdir", written.error());
  } else {
    written = replace_file_atomically(path, serialise_cookies(current), kPrivateFileMode,
                                      temporary_path(path).filename());
  }
  // A write that failed leaves the file behind the web view; forgetting the fingerprint makes the
  // next save (the poll, or the one at exit) try again instead of taking the file as current.
  if (!written) set_last_saved_fingerprint(std::move(previous));
  return written;
}

Status CookieFile::write_empty_cookie_file(const std::unique_lock<std::mutex>& /*session*/) {
  // Even a reset that fails may have changed what the last save found.
  {
    std::lock_guard fingerprint_lock(fingerprint_mutex_);
    checked_changes_.reset();
  }
  const std::filesystem::path path = LUMARO_TRY(cookie_file_path());
  LUMARO_TRY_WITH(make_directories(path.parent_path()), "mkdir");
  // Replaced through the temporary file like a save, so that a crash cannot leave a torn file.
  if (auto st =
          replace_file_atomically_detailed(path, "[]", kPrivateFileMode, temporary_path(path).filename());
      !st) {
    // The reset names itself as one step; the cause is that of whichever part failed.
    return fail("write cookies.json", st.error().cause);
  }
  set_last_saved_fingerprint({});
  return ok();
}

Result<size_t> CookieFile::remove_temporaries(KeepTemporaries keep) const {
  const std::filesystem::path path = LUMARO_TRY(cookie_file_path());
  return remove_stale_temporaries(path.parent_path(), kTemporaryStem, keep);
}

std::unique_lock<std::mutex> CookieFile::lock_session() { return std::unique_lock(session_mutex_); }

std::optional<std::string> CookieFile::stored_region_hint() const {
  auto path = cookie_file_path();
  if (!path) return std::nullopt;
  // Read without the session lock, which relies on writers swapping in a finished file instead of
  // writing over it in place.
  auto cookies = load_stored_cookies(*path);
  if (!cookies) return std::nullopt;
  for (const StoredCookie& cookie : *cookies) {
    // Stored domains may begin with a dot, which is_at_or_below does not expect: ".example.com"
    // has to be compared as "example.com".
    std::string domain = ascii_lower(strip_leading_dots(cookie.domain));
    bool china = is_at_or_below(domain, provider_.china_service_domain) ||
                 is_at_or_below(domain, provider_.china_account_domain);
    // Region and sign-in must meet in one cookie: a cookie of that region under another name does
    // not count, and the first match ends the search.
    if (china && is_auth_cookie_name(cookie.name)) return provider_.china_web_host;
  }
  return std::nullopt;
}

std::string CookieFile::last_saved_fingerprint_for_tests() const {
  std::lock_guard lock(fingerprint_mutex_);
  return last_saved_fingerprint_;
}

void CookieFile::set_last_saved_fingerprint(std::string fingerprint) {
  std::lock_guard lock(fingerprint_mutex_);
  last_saved_fingerprint_ = std::move(fingerprint);
  checked_changes_.reset();
}

bool CookieFile::unchanged_since_save(const CookieSource& webview) const {
  const std::optional<uint64_t> changes = webview.change_count();
  std::lock_guard lock(fingerprint_mutex_);
  return changes && checked_changes_ == changes;
}

}  // namespace lumaro
