// The decisions of the WinHTTP transfer (http_client_win.cpp) that its tests check without a
// network: the options each request is given, and how a proxy's demand to sign in is answered.
// Windows only.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <string>

#include "base/result.h"
#include "tray_base/updater/http_client.h"

namespace lumaro::win {

// Whether the server's certificate is checked against its authority's revocation lists. A list
// that cannot be fetched (no network to the authority, a certificate that names none) does not
// fail the transfer, as it does not fail the browser's: the transfer is made again without the
// check, and only a certificate known to be revoked is refused.
enum class RevocationCheck { on, off };

struct RequestSettings {
  DWORD security_flags = 0;     // WINHTTP_OPTION_SECURITY_FLAGS, when not 0
  DWORD enabled_features = 0;   // WINHTTP_OPTION_ENABLE_FEATURE, when not 0
  DWORD disabled_features = 0;  // WINHTTP_OPTION_DISABLE_FEATURE
  // WINHTTP_OPTION_AUTOLOGON_POLICY: the user's Windows sign-in may answer any proxy that asks,
  // as it does for the web view; the default answers only hosts on the proxy bypass list.
  DWORD autologon_policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
};

// What one request is given. `own_authorities`: the options name a certificate authority file,
// which is checked apart from WinHTTP's own check (the tests only).
RequestSettings request_settings(const HttpOptions& options, bool secure, bool own_authorities,
                                 RevocationCheck revocation);

// A WinHTTP request failed because the certificate's revocation could not be checked, and for
// nothing else: `error` is the request's error, `secure_failure` the flags of its
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE (0 when none came).
bool revocation_unknown_only(DWORD error, DWORD secure_failure);

// The scheme in which the user's own Windows sign-in answers a 407 (WinHttpQueryAuthSchemes'
// answers): Negotiate, else NTLM, each with the default credentials. Basic and Digest would need
// a user name and a password, which the updater does not have, and a demand that is not the
// proxy's is not answered. Error: "the proxy asks for a sign-in (407): {why not}".
Result<DWORD> proxy_sign_in_scheme(DWORD supported, DWORD target);

}  // namespace lumaro::win
