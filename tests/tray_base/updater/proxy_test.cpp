// How the desktop's proxy answer becomes libcurl's proxy, and how credentials are kept out of
// anything shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray_base/updater/proxy.h"

namespace lumaro {
namespace {

const std::string kUrl = "https://releases.example/latest.json";

TEST(ChooseProxy, TheFirstAnswerLibcurlCanUse) {
  using Answers = std::vector<std::string>;
  struct Case {
    Result<Answers> answers;
    Result<std::string> proxy;  // "" for direct
  } cases[] = {
      {Answers{"direct://"}, ""},
      {Answers{"http://proxy.corp:3128"}, "http://proxy.corp:3128"},
      {Answers{"https://proxy.corp:3129"}, "https://proxy.corp:3129"},
      {Answers{"HTTP://proxy.corp:8080"}, "http://proxy.corp:8080"},
      // GIO's SOCKS proxies resolve the host name at the proxy; socks5h is libcurl's name for that.
      {Answers{"socks5://socks.corp:1080"}, "socks5h://socks.corp:1080"},
      {Answers{"socks4a://socks.corp:1080"}, "socks4a://socks.corp:1080"},
      {Answers{"socks4://socks.corp:1080"}, "socks4://socks.corp:1080"},
      // libcurl needs the credentials to pass them on.
      {Answers{"http://alice:p%40ss@proxy.corp:3128"}, "http://alice:p%40ss@proxy.corp:3128"},
      {Answers{"ftp://proxy.corp:21", "http://proxy.corp:3128", "direct://"}, "http://proxy.corp:3128"},
      {Answers{"direct://", "http://proxy.corp:3128"}, ""},
      {Answers{"http://:3128", "not a url", "direct://"}, ""},
      {Answers{}, fail(std::string("proxy: no answer for " + kUrl))},
      {Answers{"ftp://alice:s3cret@proxy.corp:21", "pac+http://wpad/wpad.dat"},
       fail(std::string("proxy: none of these can be used: ftp://proxy.corp:21, pac+http://wpad/wpad.dat"))},
      {fail(std::string("Proxy resolver for http://bob:hunter2@proxy.corp:3128 failed")),
       fail(std::string("proxy: Proxy resolver for http://proxy.corp:3128 failed"))},
  };
  for (const auto& c : cases) {
    const std::string input = c.answers ? ::testing::PrintToString(*c.answers) : c.answers.error();
    std::vector<std::string> asked;
    auto chosen = choose_proxy(
        [&](const std::string& url) {
          asked.push_back(url);
          return c.answers;
        },
        kUrl);
    EXPECT_EQ(asked, std::vector<std::string>{kUrl}) << input;
    ASSERT_EQ(chosen.has_value(), c.proxy.has_value()) << input;
    if (chosen) {
      EXPECT_EQ(chosen->proxy, *c.proxy) << input;
    } else {
      EXPECT_EQ(chosen.error(), c.proxy.error()) << input;
    }
  }
}

TEST(ChooseProxy, WithoutALookupTheConnectionIsDirect) {
  auto chosen = choose_proxy(ProxyLookup{}, kUrl);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_TRUE(chosen->direct());
}

TEST(WithoutCredentials, TakesUserAndPasswordOutOfEveryUrl) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"http://alice:s3cret@proxy:3128", "http://proxy:3128"},
      {"http://alice@proxy:3128/", "http://proxy:3128/"},
      // Passwords may hold sub-delimiters, even "@" when written by hand.
      {"socks5://alice:pa;ss,w@rd@proxy:1080/x?y", "socks5://proxy:1080/x?y"},
      {"GET https://h/x: via http://a:b@p:1 and 'https://c:d@q:2'",
       "GET https://h/x: via http://p:1 and 'https://q:2'"},
      {"https://host/path@not-a-password", "https://host/path@not-a-password"},
      {"mailto:alice@example.com, no URL", "mailto:alice@example.com, no URL"},
      {"Could not resolve proxy: proxy.invalid", "Could not resolve proxy: proxy.invalid"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_credentials(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace lumaro
