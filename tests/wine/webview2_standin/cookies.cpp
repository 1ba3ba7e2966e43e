// The profile's cookie store (RFC 6265, the parts a browser applies) and the cookie manager over
// it (ICoreWebView2CookieManager, ICoreWebView2Cookie, ICoreWebView2CookieList).
#include <algorithm>
#include <cmath>

#include "model.h"
// After windows.h, which model.h brings.
#include <winhttp.h>

namespace standin {

// FILETIME counts 100-nanosecond ticks from 1601, so the constant moves the start to 1970 and 1e7
// turns ticks into seconds: 116444736010000000 ticks give 1.0. The result keeps its fraction.
double unix_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ULL) / 1e7;
}

namespace {

// Only spaces and tabs are stripped. Text made of nothing else must leave early, because substr
// would throw if it were given npos as its start.
std::string trim(std::string text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(start, end - start + 1);
}

// Whatever is neither none nor strict is written as "lax". Environment::load_cookies reads these
// same words back from the saved file, so the two must change together.
const char* same_site_name(COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind) {
  return kind == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE     ? "none"
         : kind == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT ? "strict"
                                                             : "lax";
}

// RFC 6265 5.1.3: the host is the domain, or ends with "." and the domain.
bool domain_matches(const std::string& host, const std::string& domain) {
  // The comparison is case-sensitive, so callers pass both sides in lower case. With the domain
  // "example.com", the host "a.example.com" has "." at index 13 - 11 - 1 = 1 and matches, while
  // "badexample.com" has "d" at index 2 and does not.
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// A leading dot marks a cookie that subdomains receive too; without it the host must be equal. The
// stored domain is lowered here because a cookie made through CreateCookie keeps the case it was
// given, while the host arrives already lowered from parse_address.
bool cookie_domain_matches(const StoredCookie& cookie, const std::string& host) {
  const std::string domain = lower(cookie.domain);
  if (domain.starts_with(".")) return domain_matches(host, domain.substr(1));
  return host == domain;
}

// RFC 6265 5.1.4.
bool path_matches(const std::string& request_path, const std::string& cookie_path) {
  // A prefix counts only when it ends at a folder boundary: "/app" covers "/app/x" but not
  // "/apple", and "/docs/" brings its own boundary. After the first two tests the request path is
  // the longer one, so the index below stays inside it.
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with("/") || request_path[cookie_path.size()] == '/';
}

// RFC 6265 5.1.4: the folder of the request's path.
std::string default_path(const std::string& path) {
  // "/a/b" gives "/a" and "/a/" gives "/a", while "/a" gives "/" because its only slash is the
  // first character and cutting there would leave nothing.
  if (path.empty() || path[0] != '/') return "/";
  const size_t last = path.rfind('/');
  return last == 0 ? "/" : path.substr(0, last);
}

// White space inside the name is refused as well as around it, along with the characters that
// separate pairs and attributes in a cookie header.
bool valid_name(const std::string& name) {
  if (name.empty() || name != trim(name)) return false;
  return name.find_first_of("=;,\t\r\n ") == std::string::npos;
}

// Failure is NAN rather than 0 or -1, since both of those already mean something as an expiry: 0
// is long past and -1 is a session cookie.
double parse_http_date(const std::string& text) {
  SYSTEMTIME time{};
  if (!WinHttpTimeToSystemTime(wide(text).c_str(), &time)) return NAN;
  FILETIME file;
  if (!SystemTimeToFileTime(&time, &file)) return NAN;
  const ULONGLONG ticks = (static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  // The ticks become a double before the subtraction, so a date before 1970 comes out negative.
  // Subtracting as unsigned integers, as unix_now does for the present time, would wrap around to
  // a huge date.
  return (static_cast<double>(ticks) - 116444736000000000.0) / 1e7;
}

}  // namespace

// These keys serve the log and also the saved cookie file, where Environment::load_cookies looks
// them up by the same names. A key renamed here alone would make saved cookies load with the
// default for that field.
Json to_json(const StoredCookie& cookie) {
  return {{"name", cookie.name},
          {"value", cookie.value},
          {"domain", cookie.domain},
          {"path", cookie.path},
          {"expires", cookie.expires},
          {"session", cookie.session()},
          {"secure", cookie.secure},
          {"http_only", cookie.http_only},
          {"same_site", same_site_name(cookie.same_site)}};
}

Address parse_address(const std::string& uri) {
  Address address;
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return address;
  address.scheme = lower(uri.substr(0, scheme_end));
  const size_t host_start = scheme_end + 3;
  const size_t host_end = uri.find_first_of("/?#", host_start);
  std::string authority =
      uri.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  // Whatever stands before "@" is user information and must go first, as a colon in it could
  // otherwise be taken for the one before the port.
  authority = authority.substr(authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
  // The last colon starts the port. A host in brackets, an IPv6 literal, is kept whole because its
  // own colons would be mistaken for that separator.
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    address.port = std::atoi(authority.c_str() + colon + 1);
    authority = authority.substr(0, colon);
  }
  address.host = lower(authority);
  if (host_end != std::string::npos && uri[host_end] == '/') {
    const size_t path_end = uri.find_first_of("?#", host_end);
    address.path =
        uri.substr(host_end, path_end == std::string::npos ? std::string::npos : path_end - host_end);
  }
  address.valid = !address.host.empty();
  return address;
}

// Readers call this from const methods, so the vector it shrinks has to be mutable. A cookie whose
// expiry equals the present moment is already gone, and session cookies are passed over because
// their expiry is not a time.
void CookieStore::drop_expired() const {
  const double now = unix_now();
  std::erase_if(cookies_,
                [&](const StoredCookie& cookie) { return !cookie.session() && cookie.expires <= now; });
}

std::vector<StoredCookie> CookieStore::matching(const std::string& uri) const {
  // Expired cookies go first, so both returns that hand out cookies give only live ones.
  // save_cookies relies on this when it asks for the whole store.
  drop_expired();
  // An empty URI means the whole store in stored order. This must come before parsing, since
  // parse_address would call the empty text invalid and the answer would be an empty list.
  if (uri.empty()) return cookies_;
  const Address address = parse_address(uri);
  std::vector<StoredCookie> out;
  if (!address.valid) return out;
  for (const StoredCookie& cookie : cookies_) {
    if (!cookie_domain_matches(cookie, address.host) || !path_matches(address.path, cookie.path)) continue;
    if (cookie.secure && address.scheme != "https") continue;
    out.push_back(cookie);
  }
  // RFC 6265 5.4: longer paths first; stable, so among equals the older comes first.
  std::stable_sort(out.begin(), out.end(), [](const StoredCookie& a, const StoredCookie& b) {
    return a.path.size() > b.path.size();
  });
  return out;
}

// Two matching cookies give "a=1; b=2", and no match gives an empty string. Each pair adds at
// least its "=", so a header that is not empty reliably means that a separator is due.
std::string CookieStore::header_for(const std::string& uri) const {
  std::string header;
  for (const StoredCookie& cookie : matching(uri)) {
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  return header;
}

// Identity is name, domain without regard to case, and exact path. The leading dot is part of the
// comparison, so ".example.com" and "example.com" hold two separate cookies of the same name.
void CookieStore::put(const StoredCookie& cookie) {
  auto same = [&](const StoredCookie& other) {
    return other.name == cookie.name && lower(other.domain) == lower(cookie.domain) &&
           other.path == cookie.path;
  };
  const auto found = std::find_if(cookies_.begin(), cookies_.end(), same);
  // An expiry in the past deletes the cookie, as a browser does with such an answer.
  if (!cookie.session() && cookie.expires <= unix_now()) {
    // Asking to delete a cookie that is not stored is no error; the expired one is simply not
    // added.
    if (found != cookies_.end()) cookies_.erase(found);
    return;
  }
  // An update overwrites in place and so keeps the cookie's position. That position is its age for
  // matching, which leaves cookies with equally long paths in stored order.
  if (found != cookies_.end())
    *found = cookie;
  else
    cookies_.push_back(cookie);
}

// The count goes into the callers' log entries. Expired cookies that nothing has dropped yet are
// offered to the predicate too, and count when it accepts them.
size_t CookieStore::remove_if(const std::function<bool(const StoredCookie&)>& match) {
  return std::erase_if(cookies_, match);
}

// False means the cookie was refused and the store is unchanged. True also covers a header that
// deleted a cookie through a past expiry. Only the store in memory changes here; writing it to
// disk is a separate call to save_cookies.
bool CookieStore::store_set_cookie(const std::string& uri, const std::string& header) {
  const Address address = parse_address(uri);
  if (!address.valid) return false;
  // The loop adds a part before it tests for the end, so parts[0] exists even for an empty header.
  // "a=1; Secure" splits into "a=1" and " Secure"; a trailing semicolon adds an empty part that
  // matches no attribute.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = header.find(';', start);
    parts.push_back(header.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The first "=" divides the pair, so the value may hold more of them: "id=a=b" is the name "id"
  // with the value "a=b".
  const size_t equals = parts[0].find('=');
  if (equals == std::string::npos) return false;  // RFC 6265 5.2: no name-value pair
  StoredCookie cookie;
  cookie.name = trim(parts[0].substr(0, equals));
  cookie.value = trim(parts[0].substr(equals + 1));
  if (cookie.name.empty()) return false;
  std::string domain;
  std::optional<double> max_age, expires;
  bool same_site_given = false;
  // The default is set before the attributes are read, so that a usable Path attribute replaces
  // it. When an attribute is repeated, the last usable one wins.
  cookie.path = default_path(address.path);
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    // For an attribute without "=", eq is npos and substr takes the whole part, so "Secure" is
    // read as a name with an empty value.
    const std::string name = lower(trim(parts[i].substr(0, eq)));
    const std::string value = eq == std::string::npos ? std::string() : trim(parts[i].substr(eq + 1));
    if (name == "expires") {
      const double when = parse_http_date(value);
      // A date that cannot be read is ignored; it neither refuses the cookie nor expires it.
      if (!std::isnan(when)) expires = when;
    } else if (name == "max-age") {
      char* end = nullptr;
      const long long seconds = std::strtoll(value.c_str(), &end, 10);
      // The number must fill the whole value: "3600" counts, "60s" and an empty value are ignored.
      // strtoll stops at the limits of long long, so an enormous age stays enormous and does not
      // wrap.
      if (!value.empty() && end != nullptr && *end == 0) max_age = static_cast<double>(seconds);
    } else if (name == "domain") {
      // Leading dots are removed here and exactly one is put back below, so "example.com" and
      // ".example.com" are stored alike.
      domain = lower(value);
      while (domain.starts_with(".")) domain.erase(0, 1);
    } else if (name == "path") {
      if (value.starts_with("/")) cookie.path = value;
    } else if (name == "secure") {
      cookie.secure = true;
    } else if (name == "httponly") {
      cookie.http_only = true;
    } else if (name == "samesite") {
      same_site_given = true;
      const std::string kind = lower(value);
      cookie.same_site = kind == "none"     ? COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE
                         : kind == "strict" ? COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT
                                            : COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
    }
  }
  (void)same_site_given;
  // RFC 6265 5.3 step 6: a Domain attribute the host is not inside is refused; without one the
  // cookie belongs to the host alone.
  if (!domain.empty()) {
    // The host may name itself or a parent, never a sibling: "a.example.com" can set a cookie for
    // "example.com" but not for "b.example.com".
    if (!domain_matches(address.host, domain)) return false;
    cookie.domain = "." + domain;
  } else {
    cookie.domain = address.host;
  }
  // A Secure cookie only from a secure origin, and SameSite=None only with Secure, as the browser
  // refuses the others.
  if (cookie.secure && address.scheme != "https") return false;
  if (cookie.same_site == COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE && !cookie.secure) return false;
  // Max-Age wins over Expires (RFC 6265 5.3 step 3); zero or less expires it at once.
  if (max_age)
    cookie.expires = *max_age <= 0 ? 0 : std::floor(unix_now()) + *max_age;
  else if (expires)
    cookie.expires = *expires <= 0 ? 0 : *expires;
  // Times at or before the epoch were turned into 0 above, because an Expires one second before
  // 1970 would otherwise be -1 and make a session cookie. With 0, put sees a past expiry and
  // removes any stored match.
  put(cookie);
  return true;
}

// ---- the COM objects -----------------------------------------------------------------------
namespace {

// ICoreWebView2Cookie: a copy of a cookie; changes to it reach the store through AddOrUpdateCookie.
struct Cookie : Object<Cookie, ICoreWebView2CookieVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2Cookie};
  static const ICoreWebView2CookieVtbl& vtable();
  StoredCookie data;
};

const ICoreWebView2CookieVtbl& Cookie::vtable() {
  using K = ICoreWebView2Cookie;
  // The table is built once, on the first call, and shared by all cookies. Its lambdas must stay
  // free of captures to convert to plain function pointers, so they reach their object through
  // This.
  static const ICoreWebView2CookieVtbl table = make_vtable([](ICoreWebView2CookieVtbl& v) {
    v.get_Name = [](K* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->data.name, out); };
    v.get_Value = [](K* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->data.value, out); };
    v.put_Value = [](K* This, LPCWSTR value) -> HRESULT {
      if (value == nullptr) return E_INVALIDARG;
      of(This)->data.value = utf8(value);
      return S_OK;
    };
    v.get_Domain = [](K* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->data.domain, out); };
    v.get_Path = [](K* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->data.path, out); };
    v.get_Expires = [](K* This, double* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = of(This)->data.expires;
      return S_OK;
    };
    // ICoreWebView2Cookie::put_Expires: seconds since the epoch; -1 makes it a session cookie.
    v.put_Expires = [](K* This, double expires) -> HRESULT {
      // NaN needs its own test, since every comparison with it is false and it would pass the
      // range check. Of the negative numbers only -1 is let through.
      if (std::isnan(expires) || (expires < 0 && expires != -1)) return E_INVALIDARG;
      of(This)->data.expires = expires;
      return S_OK;
    };
    v.get_IsHttpOnly = [](K* This, BOOL* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = of(This)->data.http_only;
      return S_OK;
    };
    v.put_IsHttpOnly = [](K* This, BOOL value) -> HRESULT {
      // BOOL is an integer type, so any value other than zero counts as true.
      of(This)->data.http_only = value != FALSE;
      return S_OK;
    };
    v.get_SameSite = [](K* This, COREWEBVIEW2_COOKIE_SAME_SITE_KIND* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = of(This)->data.same_site;
      return S_OK;
    };
    v.put_SameSite = [](K* This, COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind) -> HRESULT {
      if (kind != COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE && kind != COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX &&
          kind != COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT)
        return E_INVALIDARG;
      of(This)->data.same_site = kind;
      return S_OK;
    };
    v.get_IsSecure = [](K* This, BOOL* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = of(This)->data.secure;
      return S_OK;
    };
    v.put_IsSecure = [](K* This, BOOL value) -> HRESULT {
      of(This)->data.secure = value != FALSE;
      return S_OK;
    };
    v.get_IsSession = [](K* This, BOOL* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = of(This)->data.session();
      return S_OK;
    };
  });
  return table;
}

Ref<Cookie> make_cookie(const StoredCookie& data) {
  auto cookie = Cookie::make();
  cookie->data = data;
  return cookie;
}

// The fields of any ICoreWebView2Cookie, read through its interface.
StoredCookie read_cookie(ICoreWebView2Cookie* cookie) {
  // Everything is read through the interface's getters, not through Cookie::data, so the caller's
  // object need not be one of the Cookie objects made here. A numeric or flag getter that fails
  // leaves that field at its default.
  StoredCookie out;
  LPWSTR text = nullptr;
  // The getter runs while the argument is evaluated and fills text before the body reads it.
  // Setting text back to null matters: if the next getter failed without writing, the freed
  // pointer would be used again.
  auto take = [&](HRESULT result) {
    std::string value = SUCCEEDED(result) && text ? utf8(text) : std::string();
    if (text) CoTaskMemFree(text);
    text = nullptr;
    return value;
  };
  out.name = take(cookie->lpVtbl->get_Name(cookie, &text));
  out.value = take(cookie->lpVtbl->get_Value(cookie, &text));
  out.domain = take(cookie->lpVtbl->get_Domain(cookie, &text));
  out.path = take(cookie->lpVtbl->get_Path(cookie, &text));
  cookie->lpVtbl->get_Expires(cookie, &out.expires);
  BOOL flag = FALSE;
  if (SUCCEEDED(cookie->lpVtbl->get_IsSecure(cookie, &flag))) out.secure = flag != FALSE;
  flag = FALSE;
  if (SUCCEEDED(cookie->lpVtbl->get_IsHttpOnly(cookie, &flag))) out.http_only = flag != FALSE;
  cookie->lpVtbl->get_SameSite(cookie, &out.same_site);
  return out;
}

// ICoreWebView2CookieList.
struct CookieList : Object<CookieList, ICoreWebView2CookieListVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2CookieList};
  static const ICoreWebView2CookieListVtbl& vtable();
  std::vector<Ref<Cookie>> cookies;
};

const ICoreWebView2CookieListVtbl& CookieList::vtable() {
  static const ICoreWebView2CookieListVtbl table = make_vtable([](ICoreWebView2CookieListVtbl& v) {
    v.get_Count = [](ICoreWebView2CookieList* This, UINT* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = static_cast<UINT>(of(This)->cookies.size());
      return S_OK;
    };
    v.GetValueAtIndex = [](ICoreWebView2CookieList* This, UINT index, ICoreWebView2Cookie** out) -> HRESULT {
      // The index is unsigned, so this one test covers the whole range, and an empty list refuses
      // every index.
      if (index >= of(This)->cookies.size()) return E_INVALIDARG;
      return of(This)->cookies[index].give(out);
    };
  });
  return table;
}

// ICoreWebView2CookieManager.
struct CookieManager : Object<CookieManager, ICoreWebView2CookieManagerVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2CookieManager};
  static const ICoreWebView2CookieManagerVtbl& vtable();
  Ref<Environment> environment;  // whose store it is
  // The flag is read afresh on each call, so a manager made before the browser exited starts to
  // refuse work afterwards.
  bool dead() const { return environment->browser_exited; }
  CookieStore& store() const { return environment->cookies; }
};

const ICoreWebView2CookieManagerVtbl& CookieManager::vtable() {
  using M = ICoreWebView2CookieManager;
  static const ICoreWebView2CookieManagerVtbl table = make_vtable([](ICoreWebView2CookieManagerVtbl& v) {
    // ICoreWebView2CookieManager::CreateCookie: only an object; the store hears of it through
    // AddOrUpdateCookie. A name that is empty, has white space around it or special characters
    // is refused.
    v.CreateCookie = [](M* This, LPCWSTR name, LPCWSTR value, LPCWSTR domain, LPCWSTR path,
                        ICoreWebView2Cookie** out) -> HRESULT {
      StoredCookie data;
      data.name = utf8(name);
      data.value = utf8(value);
      data.domain = utf8(domain);
      data.path = path && *path ? utf8(path) : "/";
      // The call is logged before the checks, so refused attempts appear in the log too, with the
      // default path "/" already filled in.
      log_call("CreateCookie", to_json(data));
      if (of(This)->dead()) return kInvalidState;
      if (!valid_name(data.name)) return E_INVALIDARG;
      return make_cookie(data).give(out);
    };
    v.CopyCookie = [](M* This, ICoreWebView2Cookie* cookie, ICoreWebView2Cookie** out) -> HRESULT {
      log_call("CopyCookie");
      if (of(This)->dead()) return kInvalidState;
      if (cookie == nullptr) return E_INVALIDARG;
      return make_cookie(read_cookie(cookie)).give(out);
    };
    // ICoreWebView2CookieManager::GetCookies: those a request to the URI would send; an empty URI
    // lists every cookie of the profile. The list comes later, through the handler.
    v.GetCookies = [](M* This, LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) -> HRESULT {
      CookieManager* self = of(This);
      // The URI is copied now because the caller's buffer need not outlive the call, while the
      // task runs later.
      const std::string address = utf8(uri);
      log_call("GetCookies", {{"uri", address}});
      if (self->dead()) return kInvalidState;
      if (handler == nullptr) return E_POINTER;
      // The task holds its own references to the handler and the environment, so the program may
      // release both, and this manager, before the answer comes.
      Ref<ICoreWebView2GetCookiesCompletedHandler> done(handler);
      Ref<Environment> environment = self->environment;
      post([environment, done, address] {
        auto list = CookieList::make();
        Json names = Json::array();
        // The store is read when the task runs, not when GetCookies was called, so changes made in
        // between show in the list.
        for (const StoredCookie& cookie : environment->cookies.matching(address)) {
          list->cookies.push_back(make_cookie(cookie));
          names.push_back(cookie.name);
        }
        log_event("GetCookiesCompleted", {{"uri", address}, {"names", names}});
        done->lpVtbl->Invoke(done.get(), S_OK, list->as<ICoreWebView2CookieList>());
      });
      return S_OK;
    };
    // ICoreWebView2CookieManager::AddOrUpdateCookie: replaces the cookie of the same name, domain
    // and path; fails without a domain.
    v.AddOrUpdateCookie = [](M* This, ICoreWebView2Cookie* cookie) -> HRESULT {
      if (cookie == nullptr) return E_INVALIDARG;
      const StoredCookie data = read_cookie(cookie);
      Json entry = to_json(data);
      HRESULT result = S_OK;
      // A refusal becomes a value and not an early return, so that the log entry records the
      // outcome either way. Only a null cookie leaves without an entry.
      if (of(This)->dead())
        result = kInvalidState;
      else if (data.domain.empty() || !valid_name(data.name))
        result = E_INVALIDARG;
      entry["result"] = hex(result);
      log_call("AddOrUpdateCookie", entry);
      if (FAILED(result)) return result;
      // A cookie whose expiry has passed is deleted by put, and the call still succeeds.
      of(This)->store().put(data);
      of(This)->environment->save_cookies();
      return S_OK;
    };
    // ICoreWebView2CookieManager::DeleteCookie: the one of the same name, domain and path.
    v.DeleteCookie = [](M* This, ICoreWebView2Cookie* cookie) -> HRESULT {
      if (cookie == nullptr) return E_INVALIDARG;
      const StoredCookie data = read_cookie(cookie);
      if (of(This)->dead()) return kInvalidState;
      // The comparison has to agree with the one in put; otherwise a cookie could be stored that
      // this call cannot find. Removing nothing is still a success, with 0 in the log.
      const size_t removed = of(This)->store().remove_if([&](const StoredCookie& stored) {
        return stored.name == data.name && lower(stored.domain) == lower(data.domain) &&
               stored.path == data.path;
      });
      log_call("DeleteCookie",
               {{"name", data.name}, {"domain", data.domain}, {"path", data.path}, {"removed", removed}});
      of(This)->environment->save_cookies();
      return S_OK;
    };
    // ICoreWebView2CookieManager::DeleteCookies: those of the name that the URI's requests send.
    v.DeleteCookies = [](M* This, LPCWSTR name, LPCWSTR uri) -> HRESULT {
      const std::string key = utf8(name), address = utf8(uri);
      if (of(This)->dead()) return kInvalidState;
      if (key.empty()) return E_INVALIDARG;
      const Address target = parse_address(address);
      // A URI without a usable host removes nothing. That differs from GetCookies, where an empty
      // URI stands for all cookies.
      const size_t removed = of(This)->store().remove_if([&](const StoredCookie& stored) {
        return stored.name == key && target.valid && cookie_domain_matches(stored, target.host) &&
               path_matches(target.path, stored.path);
      });
      log_call("DeleteCookies", {{"name", key}, {"uri", address}, {"removed", removed}});
      of(This)->environment->save_cookies();
      return S_OK;
    };
    // ICoreWebView2CookieManager::DeleteCookiesWithDomainAndPath: an empty domain or path matches
    // any; a given one only exactly.
    v.DeleteCookiesWithDomainAndPath = [](M* This, LPCWSTR name, LPCWSTR domain, LPCWSTR path) -> HRESULT {
      const std::string key = utf8(name), where = utf8(domain), folder = utf8(path);
      if (of(This)->dead()) return kInvalidState;
      if (key.empty()) return E_INVALIDARG;
      // The domain is compared as stored, dot included: "example.com" leaves a cookie of
      // ".example.com" in place.
      const size_t removed = of(This)->store().remove_if([&](const StoredCookie& stored) {
        return stored.name == key && (where.empty() || lower(stored.domain) == lower(where)) &&
               (folder.empty() || stored.path == folder);
      });
      log_call("DeleteCookiesWithDomainAndPath",
               {{"name", key}, {"domain", where}, {"path", folder}, {"removed", removed}});
      of(This)->environment->save_cookies();
      return S_OK;
    };
    v.DeleteAllCookies = [](M* This) -> HRESULT {
      log_call("DeleteAllCookies");
      if (of(This)->dead()) return kInvalidState;
      of(This)->store().clear();
      of(This)->environment->save_cookies();
      return S_OK;
    };
  });
  return table;
}

}  // namespace

// Each call makes a new manager, but those of one environment work on the same store, so a change
// through one is seen by the others.
Ref<ICoreWebView2CookieManager> make_cookie_manager(View* view) {
  auto manager = CookieManager::make();
  manager->environment = view->environment;
  return Ref<ICoreWebView2CookieManager>(manager->as<ICoreWebView2CookieManager>());
}

}  // namespace standin
