/*
 * Checks the path a cookie takes from the web view's listing to `cookies.json` and back:
 * conversion to a `StoredCookie`, the JSON text, reading and repairing it for a restore, and the
 * saves and sign-outs that rewrite the file. The first tests call free functions with tables of
 * input and expected output. The later ones drive a `CookieFile` on a temporary folder, with a
 * fake cookie source, clock and folder lookup that a test can change midway. Three pieces of state
 * recur there: the file's bytes, the fingerprint of the last save, which lets an unchanged save be
 * skipped, and the busy scopes and session lock, which keep a save from undoing a sign-out. The
 * last two tests fix the thread order with latches.
 */
#include "webapp_host/cookies/cookie_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <ostream>
#include <thread>

#include "base/fs.h"
#include "base/url.h"
#include "tests/support/files.h"
#include "tests/support/latch.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/cookies/cookie_fixtures.h"
#include "tests/webapp_host/test_provider.h"

namespace lumaro {

// GoogleTest finds this by argument-dependent lookup when it prints a mismatch, so it has to sit
// in the namespace of `StoredCookie` itself. Inside the unnamed namespace below, that lookup would
// miss it and failures would show raw bytes.
void PrintTo(const StoredCookie& c, std::ostream* os) {
  *os << "{url=" << c.url << " name=" << c.name << " value=" << c.value << " domain=" << c.domain
      << " path=" << c.path << " secure=" << c.secure << " httpOnly=" << c.http_only
      << " expirationDate=" << c.expiration_date << " sameSite=" << c.same_site << "}";
}

namespace {

using Expiry = WebViewCookie::Expiry;

using testing::expect_mode;
using testing::kFuture;
using testing::kIsAFolder;
using testing::kLater;
using testing::kNotAFolder;
using testing::kNow;
using testing::stored;

// Builds the web view's side of a cookie so that it converts to exactly what `stored` gives for
// the same name, value and domain. Many tests compare the two directly, so a default changed here
// must be changed in `stored` as well.
WebViewCookie listed(std::string name, std::string value, std::string domain = ".tandor.com") {
  WebViewCookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  c.expiry = Expiry::at;
  c.expires_unix = kFuture;
  c.secure = true;
  c.http_only = true;
  c.same_site = CookieSameSite::lax;
  return c;
}

// --- File format ---------------------------------------------------------------------------------

TEST(SerialiseCookies, WritesTheExactLayout) {
  StoredCookie a = stored("X-TANDOR-WEBAUTH-TOKEN", "q\"b\\c\n\x01/\xC3\xA9", "www.tandor.com");
  a.http_only = false;
  a.expiration_date = -1;
  StoredCookie b = stored("lang", "en");
  // An empty path is written and read back as it is. Only `normalize_for_restore` turns it into
  // "/".
  b.path = "";
  b.url = "https://tandor.com/";
  b.same_site = "no_restriction";
  EXPECT_EQ(serialise_cookies({}), "[]");
  // Compares the whole text, so key order, two-space steps, the comma between elements and the
  // lack of a final newline are all fixed. Other tests use `serialise_cookies` to build their
  // expected file contents and rely on this one for the layout.
  EXPECT_EQ(serialise_cookies({a, b}),
            "[\n"
            "  {\n"
            "    \"url\": \"https://www.tandor.com/\",\n"
            "    \"name\": \"X-TANDOR-WEBAUTH-TOKEN\",\n"
            "    \"value\": \"q\\\"b\\\\c\\n\\u0001/\xC3\xA9\",\n"
            "    \"domain\": \"www.tandor.com\",\n"
            "    \"path\": \"/\",\n"
            "    \"secure\": true,\n"
            "    \"httpOnly\": false,\n"
            "    \"expirationDate\": -1,\n"
            "    \"sameSite\": \"lax\"\n"
            "  },\n"
            "  {\n"
            "    \"url\": \"https://tandor.com/\",\n"
            "    \"name\": \"lang\",\n"
            "    \"value\": \"en\",\n"
            "    \"domain\": \".tandor.com\",\n"
            "    \"path\": \"\",\n"
            "    \"secure\": true,\n"
            "    \"httpOnly\": true,\n"
            "    \"expirationDate\": 1800000000,\n"
            "    \"sameSite\": \"no_restriction\"\n"
            "  }\n"
            "]");
  // The round trip shows that the reader undoes each escape used above and keeps the -1 expiry and
  // the empty path.
  auto back = parse_cookies(serialise_cookies({a, b}));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<StoredCookie>{a, b}));
}

TEST(ParseCookies, AppliesTheReadingRules) {
  // A valid element, optionally with one piece of its text replaced.
  auto object = [](std::string_view replace_from = {}, std::string_view replace_to = {}) {
    std::string text =
        R"({"url": "https://tandor.com/", "name": "n", "value": "v", "domain": ".tandor.com", "path": "/",)"
        R"( "secure": true, "httpOnly": false, "expirationDate": 1800000000, "sameSite": "lax"})";
    // Replaces the first match only. If the text to replace is not found, `find` gives `npos` and
    // `replace` throws `std::out_of_range`, so a mistyped case fails loudly instead of testing the
    // unchanged element.
    if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), replace_to);
    return text;
  };
  auto element = [&](std::string_view replace_from = {}, std::string_view replace_to = {}) {
    return "[" + object(replace_from, replace_to) + "]";
  };
  // The accepted cases allow an unknown key, a missing `url` in the object form and the full
  // signed 64-bit range. The refused ones show that nothing is coerced: 1.0 and 1e3 are whole
  // numbers but not integers, "true" and 0 are not booleans, and a null `url` is an error although
  // an absent one is not. One past the upper limit and one past the lower limit give different
  // messages. A single bad element fails the whole list, as the `{}` after a good element shows.
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"[]", nullptr},
      {element(), nullptr},
      {element(R"("sameSite": "lax")", R"("sameSite": "lax", "priority": "High")"), nullptr},
      {element(R"("url": "https://tandor.com/", )", ""), nullptr},
      {element("1800000000", "9223372036854775807"), nullptr},
      {element("1800000000", "-9223372036854775808"), nullptr},
      {R"([["https://tandor.com/", "n", "v", ".tandor.com", "/", true, false, 1800000000, "lax"]])", nullptr},
      {"", "parse cookies: "},
      {"{}", "parse cookies: top-level value is not an array"},
      {"[1]", "parse cookies: element 0: not an object or array"},
      {element(R"(, "sameSite": "lax")", ""), "parse cookies: element 0: missing key `sameSite`"},
      {element(R"("name": "n", )", ""), "parse cookies: element 0: missing key `name`"},
      {element("1800000000", "1.0"), "parse cookies: element 0: `expirationDate` is not an integer"},
      {element("1800000000", "1e3"), "parse cookies: element 0: `expirationDate` is not an integer"},
      {element("1800000000", "\"1800000000\""),
       "parse cookies: element 0: `expirationDate` is not an integer"},
      {element("1800000000", "9223372036854775808"),
       "parse cookies: element 0: `expirationDate` is out of range"},
      {element("1800000000", "-9223372036854775809"),
       "parse cookies: element 0: `expirationDate` is not an integer"},
      {element(R"("value": "v")", R"("value": null)"), "parse cookies: element 0: `value` is not a string"},
      {element(R"("url": "https://tandor.com/")", R"("url": null)"),
       "parse cookies: element 0: `url` is not a string"},
      {element(R"("secure": true)", R"("secure": "true")"),
       "parse cookies: element 0: `secure` is not a boolean"},
      {element(R"("httpOnly": false)", R"("httpOnly": 0)"),
       "parse cookies: element 0: `httpOnly` is not a boolean"},
      {element(R"("name": "n")", R"("name": "n", "name": "m")"), "parse cookies: duplicate key `name`"},
      {R"([["n", "v", ".tandor.com", "/", true, false, 1800000000, "lax"]])",
       "parse cookies: element 0: expected 9 values, got 8"},
      {R"([[null, "n", "v", ".tandor.com", "/", true, false, 1800000000, "lax"]])",
       "parse cookies: element 0: `url` is not a string"},
      {"[" + object() + ", {}]", "parse cookies: element 1: missing key `name`"},
  };
  // An error of just "parse cookies: " marks a case where only the prefix is compared; the other
  // errors must match in full. The `ASSERT_FALSE` in both branches stops the test before `error()`
  // is read from a successful result.
  for (const Case& c : cases) {
    auto parsed = parse_cookies(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.text << "\n" << parsed.error();
    } else if (std::string_view(c.error) == "parse cookies: ") {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << c.text << "\n" << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(ParseCookies, ReadsBothElementFormsToTheSameRecord) {
  auto from_object = parse_cookies(
      R"([{"name": "n", "value": "v", "domain": "www.tandor.com", "path": "/p", "secure": false,)"
      R"( "httpOnly": true, "expirationDate": -5, "sameSite": "strict", "extra": [1, {"x": 2}]}])");
  // The array form has no keys, so position decides: url, name, value, domain, path, secure,
  // httpOnly, expirationDate, sameSite. The empty first entry gives the same record as the object
  // that leaves out `url`.
  auto from_array = parse_cookies(R"([["", "n", "v", "www.tandor.com", "/p", false, true, -5, "strict"]])");
  ASSERT_TRUE(from_object) << from_object.error();
  ASSERT_TRUE(from_array) << from_array.error();
  StoredCookie expected{.url = "",
                        .name = "n",
                        .value = "v",
                        .domain = "www.tandor.com",
                        .path = "/p",
                        .secure = false,
                        .http_only = true,
                        .expiration_date = -5,
                        .same_site = "strict"};
  EXPECT_EQ(*from_object, std::vector<StoredCookie>{expected});
  EXPECT_EQ(*from_array, std::vector<StoredCookie>{expected});
}

// A valid but empty list counts as nothing to load, just like an empty file, a missing one or a
// folder in its place. Callers therefore get either at least one cookie or no value, and need no
// separate test for an empty list.
TEST(LoadStoredCookies, YieldsOnlyAUsableNonEmptyList) {
  testing::TempDir dir;
  const std::string good = serialise_cookies({stored("n", "v")});
  struct Case {
    const char* label;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"empty list", "[]", false},
      {"empty file", "", false},
      {"object", "{}", false},
      {"missing sameSite",
       R"([{"name":"n","value":"v","domain":"d","path":"/","secure":true,)"
       R"("httpOnly":true,"expirationDate":1})",
       false},
      {"one good list", good, true},
  };
  for (const Case& c : cases) {
    auto path = dir / "cookies.json";
    ASSERT_TRUE(write_file(path, c.bytes, 0600, Flush::no));
    auto loaded = load_stored_cookies(path);
    EXPECT_EQ(loaded.has_value(), c.loads) << c.label;
    // Testing `loaded` again keeps a failed expectation above from dereferencing an empty result,
    // so the remaining cases still run.
    if (c.loads && loaded) {
      EXPECT_EQ(*loaded, std::vector<StoredCookie>{stored("n", "v")}) << c.label;
    }
  }
  EXPECT_FALSE(load_stored_cookies(dir / "missing.json"));
  EXPECT_FALSE(load_stored_cookies(dir.path()));
}

// --- Domains and names ---------------------------------------------------------------------------

TEST(IsProviderDomain, MatchesTheFourDomainsAndWhatLiesBelowThem) {
  // Leading dots and letter case are ignored, but spaces are not trimmed. A match has to begin at
  // a dot or at the start of the host, which is why "nottandor.com" fails, and it has to reach the
  // end, which is why "tandor.com.evil.org" fails. "tandor.com.cn" passes as a provider domain of
  // its own, not as an extension of "tandor.com".
  struct Case {
    const char* host;
    bool provider;
  } cases[] = {
      {"tandor.com", true},
      {"www.tandor.com", true},
      {"..TANDOR.COM", true},
      {"a.b.tandorid.com", true},
      {"tandor.com.cn", true},
      {"www.tandorid.com.cn", true},
      {"", false},
      {".", false},
      {"nottandor.com", false},
      {"tandor.com.evil.org", false},
      {"example.com", false},
      {"com", false},
      {"tandor.co", false},
      {" tandor.com", false},
  };
  const Provider p = testing::test_provider();
  for (const Case& c : cases) EXPECT_EQ(is_provider_domain(p, c.host), c.provider) << '"' << c.host << '"';
}

TEST(CanonicalCookieDomain, MarksBareProviderDomainsAsDomainCookies) {
  struct Case {
    const char* domain;
    const char* canonical;
  } cases[] = {
      {"www.tandor.com", "www.tandor.com"},
      {"WWW.Tandor.COM", "www.tandor.com"},
      {".TANDOR.COM", ".tandor.com"},
      {"tandor.com", ".tandor.com"},
      {"  TandorID.com.CN\t", ".tandorid.com.cn"},
      {".www.tandor.com", ".www.tandor.com"},
      {"example.com", "example.com"},
      {"", ""},
      {" \t ", ""},
  };
  const Provider p = testing::test_provider();
  for (const Case& c : cases)
    EXPECT_EQ(canonical_cookie_domain(p, c.domain), c.canonical) << '"' << c.domain << '"';
}

TEST(IsAuthCookieName, KnowsBothSignInNamesInAnyCase) {
  // Case is ignored but the match is otherwise exact: a trailing space or a shortened name does
  // not count. The rule that protects a stored sign-in and the region hint both depend on this
  // distinction.
  struct Case {
    const char* name;
    bool auth;
  } cases[] = {
      {"X-TANDOR-WEBAUTH-TOKEN", true},
      {"x-tandor-webauth-token", true},
      {"X-Tandor-DS-Web-Session-Token", true},
      {"X-TANDOR-WEBAUTH-TOKEN ", false},
      {"X-TANDOR-WEBAUTH", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_auth_cookie_name(c.name), c.auth) << '"' << c.name << '"';
}

// --- Conversion ----------------------------------------------------------------------------------

TEST(FromWebviewCookie, ConvertsProviderCookiesAndDropsOthers) {
  // `with` and `expect` start from matching cookies, and each case changes only the field it is
  // about. A field the conversion alters by mistake therefore shows up in every case that expects
  // a result.
  auto with = [](auto change) {
    WebViewCookie c = listed("n", "v", "www.tandor.com");
    change(c);
    return c;
  };
  auto expect = [](auto change) {
    StoredCookie c = stored("n", "v", "www.tandor.com");
    change(c);
    return std::optional<StoredCookie>(c);
  };
  auto same = [](auto&) {};
  // Cookies without a provider domain give no value. For the rest, the leading dot is dropped from
  // a subdomain, so ".auth.tandorid.com.cn" becomes "auth.tandorid.com.cn", but a bare provider
  // domain gets or keeps one. The URL uses the host without its dot. A missing path becomes "/",
  // whereas an empty one stays empty although its URL still ends in "/". Unknown flags become
  // secure, not HTTP-only and "lax", and a session or unknown expiry becomes a date counted from
  // `kNow`.
  struct Case {
    const char* label;
    WebViewCookie cookie;
    std::optional<StoredCookie> expected;
  } cases[] = {
      {"calendar host", with(same), expect(same)},
      {"host in capitals", with([](WebViewCookie& c) { c.domain = "WWW.Tandor.COM"; }), expect(same)},
      {"service domain with dot in capitals", with([](WebViewCookie& c) { c.domain = ".TANDOR.COM"; }),
       expect([](StoredCookie& c) {
         c.domain = ".tandor.com";
         c.url = "https://tandor.com/";
       })},
      {"bare service domain", with([](WebViewCookie& c) { c.domain = "tandor.com"; }),
       expect([](StoredCookie& c) {
         c.domain = ".tandor.com";
         c.url = "https://tandor.com/";
       })},
      {"china account subdomain", with([](WebViewCookie& c) { c.domain = ".auth.tandorid.com.cn"; }),
       expect([](StoredCookie& c) {
         c.domain = "auth.tandorid.com.cn";
         c.url = "https://auth.tandorid.com.cn/";
       })},
      {"no domain", with([](WebViewCookie& c) { c.domain.reset(); }), std::nullopt},
      {"empty domain", with([](WebViewCookie& c) { c.domain = ""; }), std::nullopt},
      {"unrelated site", with([](WebViewCookie& c) { c.domain = ".example.com"; }), std::nullopt},
      {"no dot boundary", with([](WebViewCookie& c) { c.domain = "nottandor.com"; }), std::nullopt},
      {"provider text inside", with([](WebViewCookie& c) { c.domain = "tandor.com.evil.org"; }),
       std::nullopt},
      {"session cookie", with([](WebViewCookie& c) { c.expiry = Expiry::session; }),
       expect([](StoredCookie& c) { c.expiration_date = kLater; })},
      {"unknown expiry", with([](WebViewCookie& c) { c.expiry = Expiry::unknown; }),
       expect([](StoredCookie& c) { c.expiration_date = kLater; })},
      {"no path", with([](WebViewCookie& c) { c.path.reset(); }), expect(same)},
      {"empty path", with([](WebViewCookie& c) { c.path = ""; }),
       expect([](StoredCookie& c) { c.path = ""; })},
      {"deep path", with([](WebViewCookie& c) { c.path = "/a/b"; }), expect([](StoredCookie& c) {
         c.path = "/a/b";
         c.url = "https://www.tandor.com/a/b";
       })},
      {"flags unknown", with([](WebViewCookie& c) {
         c.secure.reset();
         c.http_only.reset();
         c.same_site.reset();
       }),
       expect([](StoredCookie& c) {
         c.secure = true;
         c.http_only = false;
         c.same_site = "lax";
       })},
      {"flags off", with([](WebViewCookie& c) {
         c.secure = false;
         c.http_only = false;
       }),
       expect([](StoredCookie& c) {
         c.secure = false;
         c.http_only = false;
       })},
      {"same-site strict", with([](WebViewCookie& c) { c.same_site = CookieSameSite::strict; }),
       expect([](StoredCookie& c) { c.same_site = "strict"; })},
      {"same-site none", with([](WebViewCookie& c) { c.same_site = CookieSameSite::none; }),
       expect([](StoredCookie& c) { c.same_site = "no_restriction"; })},
  };
  const Provider p = testing::test_provider();
  for (const Case& c : cases) EXPECT_EQ(from_webview_cookie(p, c.cookie, kNow), c.expected) << c.label;
}

TEST(FromWebviewCookie, ClockBefore1970CountsAsZero) {
  WebViewCookie c = listed("n", "v");
  c.expiry = Expiry::session;
  // The clock value -100 is raised to 0 before the lifetime is added, giving 0 + 15552000. Without
  // that step the result would be 15551900.
  EXPECT_EQ(from_webview_cookie(testing::test_provider(), c, -100)->expiration_date, 15552000);
}

TEST(NormalizeForRestore, RepairsDomainPathUrlAndExpiry) {
  auto from = [](std::string url, std::string domain, std::string path, int64_t expiry) {
    StoredCookie c = stored("n", "v");
    c.url = std::move(url);
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.expiration_date = expiry;
    return c;
  };
  // Only what needs repair changes. A URL is built when it is empty, but the placeholder "u" is
  // kept as it stands. An expiry equal to `kNow` already counts as expired and moves to `kLater`,
  // while `kNow + 1` is left alone. The "..tandor.com" case keeps both dots in the domain but
  // loses them in the URL.
  struct Case {
    const char* label;
    StoredCookie in;
    StoredCookie out;
  } cases[] = {
      {"untouched", from("https://tandor.com/", ".tandor.com", "/", kNow + 1),
       from("https://tandor.com/", ".tandor.com", "/", kNow + 1)},
      {"bare domain in capitals", from("u", "TANDOR.COM", "/", kNow + 1),
       from("u", ".tandor.com", "/", kNow + 1)},
      {"missing url and path", from("", "WWW.TANDOR.COM", "", kNow + 1),
       from("https://www.tandor.com/", "www.tandor.com", "/", kNow + 1)},
      {"url from deep path", from("", "..tandor.com", "/x", kNow + 1),
       from("https://tandor.com/x", "..tandor.com", "/x", kNow + 1)},
      {"expires now", from("u", ".tandor.com", "/", kNow), from("u", ".tandor.com", "/", kLater)},
      {"expired long ago", from("u", ".tandor.com", "/", -7), from("u", ".tandor.com", "/", kLater)},
  };
  const Provider p = testing::test_provider();
  for (const Case& c : cases) EXPECT_EQ(normalize_for_restore(p, c.in, kNow), c.out) << c.label;
  // The clock is raised to 0 before the comparison too. Against the raw clock, -7 would be later
  // than -50 and the cookie would keep its old expiry; against 0 it is expired and gets 0 +
  // 15552000.
  EXPECT_EQ(normalize_for_restore(p, from("u", ".tandor.com", "/", -7), -50).expiration_date, 15552000);
}

TEST(CookieFingerprint, IsSortedAndIgnoresListOrder) {
  StoredCookie a = stored("b", "2");
  StoredCookie b = stored("a", "1", "www.tandor.com");
  b.path = "/other";  // not part of the fingerprint
  EXPECT_EQ(cookie_fingerprint({}), "");
  // Each entry is name, domain and value, split by newlines, and a null character separates the
  // sorted entries. It is added as a single `char` because a C string literal would end there.
  // Expiry is not part of the text, so a session cookie, whose stored date is counted from the
  // current clock, does not look changed at each save.
  EXPECT_EQ(cookie_fingerprint({a, b}), std::string("a\nwww.tandor.com\n1") + '\0' + "b\n.tandor.com\n2");
  EXPECT_EQ(cookie_fingerprint({a, b}), cookie_fingerprint({b, a}));
  EXPECT_NE(cookie_fingerprint({a}), cookie_fingerprint({stored("b", "3")}));
}

// --- The cookie file -----------------------------------------------------------------------------

// The web view's cookie store: a list, or an error, and an optional hook run inside the listing.
class FakeCookieSource : public CookieSource {
 public:
  // Counts the call first, so `calls` also includes listings that fail or are still waiting in the
  // hook. The hook runs before the error or list is returned, which lets a test hold a save in the
  // middle of its listing.
  Result<std::vector<WebViewCookie>> list_cookies() override {
    ++calls;
    if (inside_listing) inside_listing();
    if (error) return fail(*error);
    return cookies;
  }
  std::vector<WebViewCookie> cookies;
  std::optional<std::string> error;
  std::function<void()> inside_listing;
  std::atomic<int> calls{0};
};

// Tells a replaced file from an untouched one. A save writes a second file beside the old one and
// renames it over, so both exist at once and cannot share an identity, even when their bytes are
// equal.
std::uint64_t inode_of(const std::filesystem::path& p) { return testing::file_identity(p); }

class CookieFileTest : public ::testing::Test {
 protected:
  // An unreadable file gives a marker text instead of an error, so a comparison fails with a
  // visible reason.
  std::string contents() { return read_file(cookies_json()).value_or("<unreadable>"); }
  std::filesystem::path cookies_json() { return app_dir_ / "cookies.json"; }
  std::filesystem::path temporary() {
    return app_dir_ / ("cookies.tmp." + std::to_string(testing::current_process_id()));
  }
  // Writes the file without going through `file_`, so the last saved fingerprint stays as it was.
  // That is the state of a new process that finds a file from an earlier run. The `ASSERT` macros
  // return only from this helper, not from the test that calls it.
  void store(const std::vector<StoredCookie>& list) {
    ASSERT_TRUE(make_directories(app_dir_));
    ASSERT_TRUE(write_file(cookies_json(), serialise_cookies(list), 0600, Flush::no));
  }

  // Declaration order matters: `app_dir_` is built from `dir_`, and `resolved_` from `app_dir_`.
  // Since destruction runs the other way, the temporary folder outlives `file_`.
  testing::TempDir dir_;
  std::filesystem::path app_dir_ = dir_ / "share" / "app.lumaro.calendar";
  Result<std::filesystem::path> resolved_ = app_dir_;
  int64_t now_ = kNow;
  // The two callbacks read `resolved_` and `now_` at the time of each call, so a test can make the
  // folder lookup fail or move the clock after `file_` has been built.
  CookieFile file_{testing::test_provider(), [this] { return resolved_; }, [this] { return now_; }};
  FakeCookieSource webview_;
};

TEST_F(CookieFileTest, SaveWritesProviderCookiesInListingOrderOwnerOnly) {
  WebViewCookie session = listed("X-TANDOR-WEBAUTH-TOKEN", "t", "WWW.TANDOR.COM");
  session.expiry = Expiry::session;
  webview_.cookies = {listed("z", "1"), listed("other", "x", ".example.com"), session, listed("a", "2")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));

  StoredCookie auth = stored("X-TANDOR-WEBAUTH-TOKEN", "t", "www.tandor.com");
  auth.expiration_date = kLater;
  // The order is that of the listing, z before a, with the foreign cookie left out. Sorting
  // belongs to the fingerprint alone and must not reach the file.
  const std::vector<StoredCookie> expected = {stored("z", "1"), auth, stored("a", "2")};
  EXPECT_EQ(contents(), serialise_cookies(expected));
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), cookie_fingerprint(expected));
  expect_mode(cookies_json(), 0600);
  expect_mode(app_dir_, 0700);
  expect_mode(dir_ / "share", 0700);
  EXPECT_FALSE(std::filesystem::exists(temporary()));
}

TEST_F(CookieFileTest, ClockBefore1970DatesSessionCookiesFromZero) {
  now_ = -3600;
  WebViewCookie c = listed("n", "v");
  c.expiry = Expiry::session;
  webview_.cookies = {c};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(load_stored_cookies(cookies_json())->at(0).expiration_date, 15552000);
}

TEST_F(CookieFileTest, SecondSaveOfTheSameCookiesLeavesTheFileAlone) {
  webview_.cookies = {listed("a", "1"), listed("X-TANDOR-WEBAUTH-TOKEN", "t")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  const std::uint64_t first = inode_of(cookies_json());
  const std::string bytes = contents();

  webview_.cookies = {listed("X-TANDOR-WEBAUTH-TOKEN", "t"), listed("a", "1")};  // order does not count
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  // The second save still lists the cookies, because the fingerprint to compare can only be made
  // from a listing. What it skips is the write.
  EXPECT_EQ(webview_.calls, 2);
  EXPECT_EQ(inode_of(cookies_json()), first);
  EXPECT_EQ(contents(), bytes);

  webview_.cookies[1].value = "2";
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_NE(inode_of(cookies_json()), first);
  EXPECT_EQ(contents(), serialise_cookies({stored("X-TANDOR-WEBAUTH-TOKEN", "t"), stored("a", "2")}));
}

TEST_F(CookieFileTest, RestoredFingerprintSuppressesTheFirstSave) {
  store({stored("a", "1")});
  const std::uint64_t before = inode_of(cookies_json());
  // Stands for a restore that has just loaded these cookies. Without this call the fingerprint
  // would still be empty and the first save would rewrite the file, as happens in
  // `UnknownKeysAreDroppedByTheNextSave`.
  file_.set_last_saved_fingerprint(cookie_fingerprint({stored("a", "1")}));
  webview_.cookies = {listed("a", "1")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(inode_of(cookies_json()), before);
}

TEST_F(CookieFileTest, StoredSignInIsNeverReplacedByASetWithoutOne) {
  const std::vector<StoredCookie> signed_in = {stored("x-tandor-ds-web-session-token", "s"),
                                               stored("a", "1")};
  store(signed_in);
  // The sign-in name on ".example.com" does not help: that cookie is dropped in conversion, so the
  // new set counts as having no sign-in. The save reports success although it writes nothing, and
  // leaves the fingerprint empty so that the refused set is not taken as saved.
  webview_.cookies = {listed("a", "1"), listed("X-TANDOR-WEBAUTH-TOKEN", "elsewhere", ".example.com")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies(signed_in));
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), "");

  webview_.cookies = {};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies(signed_in));

  // A set with a sign-in of its own replaces the stored list as a whole. Nothing is merged, so the
  // old "a" cookie goes too.
  webview_.cookies = {listed("X-TANDOR-WEBAUTH-TOKEN", "new")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies({stored("X-TANDOR-WEBAUTH-TOKEN", "new")}));
}

TEST_F(CookieFileTest, ListWithoutSignInReplacesAnotherOneAndMayBeEmpty) {
  store({stored("a", "1")});
  webview_.cookies = {listed("b", "2")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies({stored("b", "2")}));
  // All listed cookies are foreign here, so the converted list is empty. With no stored sign-in to
  // protect, it is written as "[]" and not skipped.
  webview_.cookies = {listed("other", "x", "example.com")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), "[]");
}

TEST_F(CookieFileTest, UnknownKeysAreDroppedByTheNextSave) {
  ASSERT_TRUE(make_directories(app_dir_));
  ASSERT_TRUE(write_file(cookies_json(),
                         R"([{"url":"https://tandor.com/","name":"X-TANDOR-WEBAUTH-TOKEN","value":"t",)"
                         R"("domain":".tandor.com","path":"/","secure":true,"httpOnly":true,)"
                         R"("expirationDate":1800000000,"sameSite":"lax","priority":"High"}])",
                         0600, Flush::no));
  ASSERT_TRUE(load_stored_cookies(cookies_json()));
  webview_.cookies = {listed("X-TANDOR-WEBAUTH-TOKEN", "t")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies({stored("X-TANDOR-WEBAUTH-TOKEN", "t")}));
}

// A restore and a sign-out may overlap: the file stays busy until the last of them ends.
TEST_F(CookieFileTest, SavesSkipWithoutListingUntilTheLastBusyScopeEnds) {
  webview_.cookies = {listed("a", "1")};
  // `std::optional` lets the test end each scope at a chosen point. After the first ends the file
  // must still be busy, which a plain flag cleared by either scope would get wrong. A save in that
  // time returns success without touching the web view.
  std::optional<CookieFile::BusyScope> first(std::in_place, file_);
  std::optional<CookieFile::BusyScope> second(std::in_place, file_);
  EXPECT_TRUE(file_.persist_session_cookies(webview_));
  first.reset();
  EXPECT_TRUE(file_.cookie_busy());
  EXPECT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(webview_.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(cookies_json()));

  second.reset();
  EXPECT_FALSE(file_.cookie_busy());
  EXPECT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies({stored("a", "1")}));
}

TEST_F(CookieFileTest, SaveErrorsNameTheFailedStep) {
  webview_.cookies = {listed("a", "1")};
  webview_.error = "boom";
  EXPECT_EQ(file_.persist_session_cookies(webview_).error(), "cookies(): boom");
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), "");

  webview_.error.reset();
  resolved_ = fail("no HOME directory");
  EXPECT_EQ(file_.persist_session_cookies(webview_).error(), "app_data_dir: no HOME directory");
  EXPECT_EQ(file_.cookie_file_path().error(), "app_data_dir: no HOME directory");

  // An ordinary file where a parent folder is needed makes the creation of the folder fail,
  // whatever rights the test runs with.
  ASSERT_TRUE(write_file(dir_ / "blocker", "", 0600, Flush::no));
  resolved_ = dir_ / "blocker" / "app";
  EXPECT_EQ(file_.persist_session_cookies(webview_).error(), "mkdir: " + kNotAFolder);
}

TEST_F(CookieFileTest, FailedRenameRemovesTheTemporaryAndIsRetriedByTheNextSave) {
  // A folder named `cookies.json` lets the temporary file be written but makes the rename onto it
  // fail. This reaches the last step of a save, where the temporary has to be cleaned up and the
  // fingerprint must not yet have moved.
  ASSERT_TRUE(make_directories(cookies_json() / "in-the-way"));
  webview_.cookies = {listed("a", "1")};
  EXPECT_EQ(file_.persist_session_cookies(webview_).error(), "rename: " + testing::kFolderInTheWay);
  EXPECT_FALSE(std::filesystem::exists(temporary()));
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), "");
  // Once the obstacle is gone the same cookies are written: the failed write was not taken as saved.
  std::filesystem::remove_all(cookies_json());
  EXPECT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies({stored("a", "1")}));
}

TEST_F(CookieFileTest, SignOutResetEmptiesFileAndFingerprint) {
  webview_.cookies = {listed("X-TANDOR-WEBAUTH-TOKEN", "t")};
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  const std::uint64_t before = inode_of(cookies_json());

  // The caller passes in the session lock it holds, so the reset cannot run beside a save. The
  // lock made in this expression lives until the statement ends, which leaves it free for the save
  // further down.
  ASSERT_TRUE(file_.write_empty_cookie_file(file_.lock_session()));
  EXPECT_EQ(contents(), "[]");
  EXPECT_NE(inode_of(cookies_json()), before);  // replaced, not truncated in place
  expect_mode(cookies_json(), 0600);
  EXPECT_FALSE(std::filesystem::exists(temporary()));
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), "");
  EXPECT_FALSE(load_stored_cookies(cookies_json()));

  // The same sign-in again is written although it equals what was saved before the sign-out.
  ASSERT_TRUE(file_.persist_session_cookies(webview_));
  EXPECT_EQ(contents(), serialise_cookies({stored("X-TANDOR-WEBAUTH-TOKEN", "t")}));
}

TEST_F(CookieFileTest, SignOutResetErrors) {
  resolved_ = fail("no HOME directory");
  EXPECT_EQ(file_.write_empty_cookie_file(file_.lock_session()).error(), "app_data_dir: no HOME directory");

  ASSERT_TRUE(write_file(dir_ / "blocker", "", 0600, Flush::no));
  resolved_ = dir_ / "blocker";
  EXPECT_EQ(file_.write_empty_cookie_file(file_.lock_session()).error(), "mkdir: " + kNotAFolder);

  resolved_ = app_dir_;
  ASSERT_TRUE(make_directories(cookies_json() / "in-the-way"));
  // Any recognisable text will do here. A failed reset must leave the fingerprint alone, since the
  // file was not emptied and still matches what was last saved.
  file_.set_last_saved_fingerprint("kept");
  EXPECT_EQ(file_.write_empty_cookie_file(file_.lock_session()).error(),
            "write cookies.json: " + testing::kFolderInTheWay);
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), "kept");
}

// The temporary files of cookies.json are "cookies.tmp.{pid}": at start those of other processes
// go, at sign-out this process's own as well. Other files of the folder stay.
TEST_F(CookieFileTest, RemoveTemporariesTakesOnlyTheCookieFilesTemporaries) {
  store({stored("X-TANDOR-WEBAUTH-TOKEN", "t")});
  const std::string own = temporary().filename().string();
  // `own.c_str()` is needed because a braced list in a range-based `for` must have one element
  // type, here `const char*`. The near misses are "cookies.json.tmp.5", which has another stem,
  // and "cookies.tmp.5.old", which has text after the number.
  for (const std::string name : {"cookies.tmp.1", "cookies.tmp.99999", own.c_str(), "cookies.json.tmp.5",
                                 "settings.json.tmp.5", "settings.json", "cookies.tmp.5.old"}) {
    ASSERT_TRUE(write_file(app_dir_ / name, serialise_cookies({stored("X-TANDOR-WEBAUTH-TOKEN", "t")}), 0600,
                           Flush::no));
  }
  // The cases run in order on the same folder. The first removes the two temporaries of other
  // processes, and the second finds only this process's own left, hence 2 and then 1.
  struct Case {
    KeepTemporaries keep;
    size_t removed;
    std::vector<std::string> left;
  } cases[] = {
      {KeepTemporaries::of_this_process,
       2,
       {"cookies.json", "cookies.json.tmp.5", own, "cookies.tmp.5.old", "settings.json",
        "settings.json.tmp.5"}},
      {KeepTemporaries::none,
       1,
       {"cookies.json", "cookies.json.tmp.5", "cookies.tmp.5.old", "settings.json", "settings.json.tmp.5"}},
  };
  for (auto& c : cases) {
    auto removed = file_.remove_temporaries(c.keep);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, c.removed);
    // The place of `own` among the names depends on the process id, so the expected list cannot be
    // written in sorted order beforehand.
    std::ranges::sort(c.left);
    EXPECT_EQ(testing::names_in(app_dir_), c.left);
  }
  EXPECT_EQ(contents(), serialise_cookies({stored("X-TANDOR-WEBAUTH-TOKEN", "t")}));

  resolved_ = fail("no HOME directory");
  EXPECT_EQ(file_.remove_temporaries(KeepTemporaries::none).error(), "app_data_dir: no HOME directory");
}

TEST_F(CookieFileTest, StoredRegionHintNeedsAChinaSignInCookie) {
  struct Case {
    const char* label;
    std::vector<StoredCookie> cookies;  // empty: no file
    std::optional<std::string> hint;
  } cases[] = {
      {"china service sign-in",
       {stored("a", "1"), stored("X-TANDOR-WEBAUTH-TOKEN", "t", ".tandor.com.cn")},
       "www.tandor.com.cn"},
      {"china account host, any case",
       {stored("x-tandor-ds-web-session-token", "t", "Auth.TandorID.com.CN")},
       "www.tandor.com.cn"},
      {"china cookie with another name", {stored("lang", "zh", ".tandor.com.cn")}, std::nullopt},
      {"global sign-in", {stored("X-TANDOR-WEBAUTH-TOKEN", "t", ".tandor.com")}, std::nullopt},
      {"no dot boundary", {stored("X-TANDOR-WEBAUTH-TOKEN", "t", "nottandor.com.cn")}, std::nullopt},
      {"no file", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(cookies_json());
    if (!c.cookies.empty()) store(c.cookies);
    EXPECT_EQ(file_.stored_region_hint(), c.hint) << c.label;
  }
  // A file that would give a hint is in place, so the missing value can only come from the failed
  // folder lookup. Here that failure means no hint, not an error.
  store({stored("X-TANDOR-WEBAUTH-TOKEN", "t", ".tandor.com.cn")});
  resolved_ = fail("no HOME directory");
  EXPECT_EQ(file_.stored_region_hint(), std::nullopt);
}

// A save already listing when the sign-out begins finishes first; the sign-out's "[]" comes last.
TEST_F(CookieFileTest, SignOutWaitsForASaveInsideItsListing) {
  webview_.cookies = {listed("X-TANDOR-WEBAUTH-TOKEN", "old")};
  testing::Latch listing(1);
  testing::Latch release(1);
  // The save holds the session lock while it lists, so stopping it here keeps the lock taken until
  // `release` is counted down.
  webview_.inside_listing = [&] {
    listing.count_down();
    release.wait();
  };
  Status saved, reset;
  std::thread save([&] { saved = file_.persist_session_cookies(webview_); });
  listing.wait();

  testing::Latch sign_out_started(1);
  std::thread sign_out([&] {
    // The busy scope comes before the lock, so saves that start from now on skip while this thread
    // waits its turn. On exit the lock is released first and the busy scope ends after it.
    CookieFile::BusyScope busy(file_);
    sign_out_started.count_down();
    auto session = file_.lock_session();
    reset = file_.write_empty_cookie_file(session);
  });
  // The save is let go only once the busy scope is in place. If the sign-out did not wait for the
  // lock, its "[]" could be written first and then replaced by the old sign-in.
  sign_out_started.wait();
  release.count_down();
  save.join();
  sign_out.join();

  EXPECT_TRUE(saved) << saved.error();
  EXPECT_TRUE(reset) << reset.error();
  EXPECT_EQ(contents(), "[]");
  EXPECT_EQ(file_.last_saved_fingerprint_for_tests(), "");
}

// A save that passed its first busy test and then waited for the lock finds the sign-out's flag.
TEST_F(CookieFileTest, SaveWaitingForTheSessionLockSkipsAfterTheSignOut) {
  webview_.cookies = {listed("X-TANDOR-WEBAUTH-TOKEN", "old")};
  auto session = file_.lock_session();
  testing::Latch save_started(1);
  Status saved;
  std::thread save([&] {
    save_started.count_down();
    saved = file_.persist_session_cookies(webview_);
  });
  // The latch shows only that the thread is running, not that it has reached the lock. The result
  // is the same either way: the save stops at its first busy test, or waits for the lock and stops
  // at the second.
  save_started.wait();
  std::optional<CookieFile::BusyScope> busy(std::in_place, file_);
  EXPECT_TRUE(file_.write_empty_cookie_file(session));
  // The busy scope must already exist when the lock is released, as the waiting save tests for it
  // right after getting the lock.
  session.unlock();
  save.join();
  // Ending the scope before `join` would let the save find the file idle, list the old cookies and
  // write the sign-in back.
  busy.reset();

  EXPECT_TRUE(saved);
  EXPECT_EQ(webview_.calls, 0);
  EXPECT_EQ(contents(), "[]");
}

}  // namespace
}  // namespace lumaro
