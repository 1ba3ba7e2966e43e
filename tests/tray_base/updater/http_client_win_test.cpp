#include "tray_base/updater/http_client_win.h"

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
    RevocationCheck revocation;
    DWORD security_flags;
    DWORD enabled_features;
  } cases[] = {
      {"HTTPS", {}, true, false, RevocationCheck::on, 0, WINHTTP_ENABLE_SSL_REVOCATION},
      {"HTTPS, the second try", {}, true, false, RevocationCheck::off, 0, 0},
      {"plain HTTP", {.allow_insecure_transport = true}, false, false, RevocationCheck::on, 0, 0},
      {"own authority",
       {.ca_file = "ca.pem"},
       true,
       true,
       RevocationCheck::on,
       kOwnCa,
       WINHTTP_ENABLE_SSL_REVOCATION},
      {"any host name",
       {.accept_invalid_hostnames = true},
       true,
       false,
       RevocationCheck::on,
       SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
       WINHTTP_ENABLE_SSL_REVOCATION},
      {"any certificate", {.accept_invalid_certs = true}, true, false, RevocationCheck::on, kAnyCert, 0},
  };
  for (const auto& c : cases) {
    const RequestSettings settings = request_settings(c.options, c.secure, c.own_authorities, c.revocation);
    EXPECT_EQ(settings.security_flags, c.security_flags) << c.what;
    EXPECT_EQ(settings.enabled_features, c.enabled_features) << c.what;
    EXPECT_EQ(settings.disabled_features, static_cast<DWORD>(WINHTTP_DISABLE_COOKIES)) << c.what;
    EXPECT_EQ(settings.autologon_policy, static_cast<DWORD>(WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW)) << c.what;
  }
}

// Only a check that could not be made is tried again without it; a revoked certificate, or a
// revocation failure together with another fault, is refused.
TEST(RevocationUnknownOnly, OnlyAnUnansweredCheck) {
  struct Case {
    DWORD error;
    DWORD secure_failure;
    bool unknown_only;
  } cases[] = {
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, true},
      {ERROR_WINHTTP_SECURE_CERT_REV_FAILED, 0, true},
      {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, false},
      {ERROR_WINHTTP_SECURE_FAILURE,
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, false},
      {ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, false},
      {ERROR_WINHTTP_CANNOT_CONNECT, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(revocation_unknown_only(c.error, c.secure_failure), c.unknown_only)
        << c.error << " with flags " << c.secure_failure;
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
