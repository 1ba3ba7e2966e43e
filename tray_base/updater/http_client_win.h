// The decisions of the WinHTTP transfer (http_client_win.cpp) that its tests check without a
// network: the options each request is given, what a revocation check's answer means, and how a
// proxy's demand to sign in is answered.
// Windows only.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <string>

#include "base/result.h"
#include "tray_base/updater/http_client.h"

namespace lumaro::win {

struct RequestSettings {
  DWORD security_flags = 0;     // WINHTTP_OPTION_SECURITY_FLAGS, when not 0
  DWORD disabled_features = 0;  // WINHTTP_OPTION_DISABLE_FEATURE
  // Whether the transfer asks, before each request leaves, if the certificate of the connection
  // was revoked (revocation_verdict). The transfer asks the chain engine itself rather than
  // turning on WinHTTP's WINHTTP_ENABLE_SSL_REVOCATION: that way a list that could not be had
  // lets the same connection go on instead of failing a handshake that must then be made again
  // without the check, and a revoked certificate is named as such on wine too, whose WinHTTP
  // reports every refused certificate as a failed secure channel.
  bool check_revocation = false;
  // WINHTTP_OPTION_AUTOLOGON_POLICY: the user's Windows sign-in may answer any proxy that asks,
  // as it does for the web view; the default answers only hosts on the proxy bypass list.
  DWORD autologon_policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
};

// What one request is given. `own_authorities`: the options name a certificate authority file,
// which is checked apart from WinHTTP's own check (the tests only).
RequestSettings request_settings(const HttpOptions& options, bool secure, bool own_authorities);

// What the chain engine found about revocation (the dwErrorStatus of the server's chain, built
// with the revocation check) means for the transfer. A certificate of the chain that its authority
// revoked is refused: "the server's certificate was revoked". A list that could not be had (no
// network to the authority, a certificate that names none) lets it through, as it does the
// browser. The chain's other faults are not judged here: WinHTTP's handshake has judged them.
Status revocation_verdict(DWORD chain_errors);

// The scheme in which the user's own Windows sign-in answers a 407 (WinHttpQueryAuthSchemes'
// answers): Negotiate, else NTLM, each with the default credentials. Basic and Digest would need
// a user name and a password, which the updater does not have, and a demand that is not the
// proxy's is not answered. Error: "the proxy asks for a sign-in (407): {why not}".
Result<DWORD> proxy_sign_in_scheme(DWORD supported, DWORD target);

}  // namespace lumaro::win
