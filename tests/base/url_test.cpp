#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumaro {
namespace {

TEST(Url, PartsOfAbsoluteUrls) {
  struct Case {
    const char* text;
    const char* host;
    const char* path;
  } cases[] = {
      {"https://www.tandor.com/calendar", "www.tandor.com", "/calendar"},
      {"https://www.tandor.com", "www.tandor.com", "/"},
      {"https://WWW.Tandor.COM/a/b/?q=1#f", "WWW.Tandor.COM", "/a/b/"},
      {"http://127.0.0.1:8080/x", "127.0.0.1", "/x"},
      {"https://h/%7Bx%7D", "h", "/%7Bx%7D"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(ascii_lower(url->host()), ascii_lower(c.host)) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
  }
  auto url = Url::parse("https://x.test/p?q=1#frag").value();
  EXPECT_EQ(url.query(), "q=1");
  EXPECT_EQ(url.fragment(), "frag");
}

TEST(Url, RejectsTextsWithoutAnAuthority) {
  for (const char* text :
       {"about:blank", "about:blank#blocked", "", "calendar", "mailto:a@b.c", "https://"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, WithHostKeepsEverythingElse) {
  auto url = Url::parse("https://www.tandor.com/calendar?x=1").value();
  auto moved = url.with_host("www.tandor.com.cn");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->text(), "https://www.tandor.com.cn/calendar?x=1");
  EXPECT_EQ(url.text(), "https://www.tandor.com/calendar?x=1");
  EXPECT_FALSE(url.with_host(""));
  EXPECT_FALSE(url.with_host("bad host/with/slash"));
}

// Found by fuzz/url_fuzzer.cpp: libcurl set these hosts, and then printed a URL that did not parse
// again, or kept only the part before the NUL.
TEST(Url, WithHostRefusesHostsThatWouldNotReadBack) {
  using namespace std::string_view_literals;
  auto url = Url::parse("https://www.tandor.com/calendar").value();
  for (std::string_view host :
       {"\x01"sv, "www\x7f.tandor.com"sv, "a\tb"sv, "www.tandor.com.cn\0.evil.example"sv}) {
    EXPECT_FALSE(url.with_host(host)) << ::testing::PrintToString(std::string(host));
  }
}

// Found by fuzz/url_fuzzer.cpp: libcurl's own copy dropped an IPv6 zone id, so a copied URL named
// another address.
TEST(Url, CopiesKeepAnIpv6ZoneId) {
  const auto url = Url::parse("http://[::1%Y::2]").value();
  ASSERT_EQ(url.text(), "http://[::1%25Y::2]/");
  const Url copy = url;
  EXPECT_EQ(copy.text(), url.text());
  Url assigned = Url::parse("https://www.tandor.com/").value();
  assigned = url;
  EXPECT_EQ(assigned.text(), url.text());
  const auto zoned = Url::parse("http://[fe80::1%25eth0]:8080/p").value();
  EXPECT_EQ(Url(zoned).text(), "http://[fe80::1%25eth0]:8080/p");
}

// Found by fuzz/url_fuzzer.cpp: libcurl decoded "%7f" in a host into a DEL byte and printed a text
// that it then refused to read, and kept a bare '%' in a host and escaped it again at every reading
// of the text; the text is what the web view and the downloader are given.
TEST(Url, RejectsUrlsWhoseTextWouldNotReadBack) {
  for (const char* text :
       {"http://w%7fh/", "https://www.tandor%7F.com/calendar", "http://w%/", "http://w%zz/",
        "htt://w%7fh\x8a\xd0"
        "DC/..C\xff"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
  // What libcurl decodes and prints back alike stays a URL, and so does an IPv6 zone id.
  for (const char* text :
       {"http://w%c3%a9h/", "http://w%41/", "https://h/%7Bx%7D", "http://[fe80::1%25eth0]:8080/p"}) {
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->text(), url->text()) << text;
  }
}

// Found by fuzz/url_fuzzer.cpp: a host written with escapes was decoded but not read as an address,
// so the URL's text read back as another URL.
TEST(Url, AHostWrittenWithEscapesIsTheUrlItsTextReadsBackAs) {
  struct Case {
    const char* text;
    const char* url;
  } cases[] = {
      {"h://%32", "h://0.0.0.2/"},
      {"https://%31%32%37.0.0.1/calendar", "https://127.0.0.1/calendar"},
      {"https://www.tandor%2Ecom/calendar", "https://www.tandor.com/calendar"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->text(), c.url) << c.text;
    EXPECT_EQ(Url::parse(url->text())->text(), c.url) << c.text;
  }
}

// libcurl reads a URL only up to a NUL byte: the first text would pass as an absolute URL.
TEST(Url, RejectsTextsWithANulByte) {
  using namespace std::string_view_literals;
  for (std::string_view text : {"about:blank\0://x"sv, "https://www.tandor.com/\0/x"sv}) {
    EXPECT_FALSE(Url::parse(text)) << ::testing::PrintToString(std::string(text));
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("AbC-\xC3\x84"), "abc-\xC3\x84");
  EXPECT_EQ(ascii_upper("x-tandor"), "X-TANDOR");
  EXPECT_EQ(strip_leading_dots("..a.b"), "a.b");
}

}  // namespace
}  // namespace lumaro
