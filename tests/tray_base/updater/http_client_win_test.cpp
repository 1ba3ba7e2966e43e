#include "tray_base/updater/http_client_win.h"

// After windows.h (through the header above), which it needs.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <string>

// The WinHTTP transfer's decisions. The transfer itself runs against a real server in the wine
// tests of the installed program; a proxy that asks for a sign-in is checked on a real Windows.

namespace lumaro::win {
namespace {

// Revocation is asked about on every request whose certificate is checked at all; the user's
// Windows sign-in may answer a proxy on all of them.
TEST(RequestSettings, RevocationIsCheckedWhereverCertificatesAre) {
  constexpr DWORD kAnyCert = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                             SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  constexpr DWORD kOwnCa = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  struct Case {
    const char* what;
    HttpOptions options;
    bool secure;
    bool own_authorities;
    DWORD security_flags;
    bool check_revocation;
  } cases[] = {
      {"HTTPS", {}, true, false, 0, true},
      {"plain HTTP", {.allow_insecure_transport = true}, false, false, 0, false},
      {"own authority", {.ca_file_for_tests = "ca.pem"}, true, true, kOwnCa, true},
      {"any host name",
       {.accept_invalid_hostnames = true},
       true,
       false,
       SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
       true},
      {"any certificate", {.accept_invalid_certs = true}, true, false, kAnyCert, false},
  };
  for (const auto& c : cases) {
    const RequestSettings settings = request_settings(c.options, c.secure, c.own_authorities);
    EXPECT_EQ(settings.security_flags, c.security_flags) << c.what;
    EXPECT_EQ(settings.check_revocation, c.check_revocation) << c.what;
    EXPECT_EQ(settings.disabled_features, static_cast<DWORD>(WINHTTP_DISABLE_COOKIES)) << c.what;
    EXPECT_EQ(settings.autologon_policy, static_cast<DWORD>(WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW)) << c.what;
  }
}

// Only a certificate known to be revoked is refused, whatever else the chain engine says with it;
// a check that could not be made lets the transfer go on, and the chain's other faults are not
// this check's to judge.
TEST(RevocationVerdict, OnlyARevokedCertificateIsRefused) {
  struct Case {
    const char* what;
    DWORD chain_errors;
    bool refused;
  } cases[] = {
      {"good", 0, false},
      {"revoked", CERT_TRUST_IS_REVOKED, true},
      {"no list to be had", CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, false},
      {"revoked, an intermediate's list not to be had",
       CERT_TRUST_IS_REVOKED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION, true},
      {"an unknown root (the tests' own authority)", CERT_TRUST_IS_UNTRUSTED_ROOT, false},
  };
  for (const auto& c : cases) {
    const Status verdict = revocation_verdict(c.chain_errors);
    EXPECT_EQ(!verdict, c.refused) << c.what;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "the server's certificate was revoked") << c.what;
    }
  }
}

// Negotiate before NTLM, each answered with the user's sign-in; Basic or Digest alone is a clear
// failure that names the 407 and what the proxy wanted, never a loop of new tries.
TEST(ProxySignInScheme, TheWindowsSignInOrAClearRefusal) {
  const std::string refusal = "the proxy asks for a sign-in (407): ";
  const std::string needs =
      ", which needs a user name and password; only a Windows sign-in (Negotiate or NTLM) "
      "is answered";
  struct Case {
    DWORD supported;
    DWORD target;
    DWORD scheme;       // 0: refused
    std::string error;  // when refused
  } cases[] = {
      {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NEGOTIATE, ""},
      {WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NTLM, ""},
      {WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_NEGOTIATE,
       WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_NEGOTIATE, ""},
      {WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_TARGET_PROXY,
       WINHTTP_AUTH_SCHEME_NTLM, ""},
      {WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_TARGET_PROXY, 0, refusal + "it takes Basic" + needs},
      {WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_TARGET_PROXY, 0,
       refusal + "it takes Basic, Digest" + needs},
      {0, WINHTTP_AUTH_TARGET_PROXY, 0, refusal + "it takes no scheme WinHTTP knows" + needs},
      {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_TARGET_SERVER, 0,
       refusal + "the demand is not the proxy's"},
  };
  for (const auto& c : cases) {
    auto scheme = proxy_sign_in_scheme(c.supported, c.target);
    if (c.scheme != 0) {
      EXPECT_EQ(scheme.value_or(0), c.scheme) << c.supported;
    } else {
      ASSERT_FALSE(scheme) << c.supported;
      EXPECT_EQ(scheme.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumaro::win
