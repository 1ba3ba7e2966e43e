// The transfer on Windows: WinHTTP, which brings the system's proxy settings and its certificate
// store, the same ones the user's browser trusts. WinHTTP runs in its asynchronous mode, on threads
// of its own: the caller's thread starts each step and waits for WinHTTP's callback or for the stop,
// whichever comes first. A stop closes the request, which cancels the step under way, and returns at
// once; what WinHTTP may still do with the request (finish a read into the buffer, report the
// close) touches only the exchange below, which it owns a share of until the request is gone.
// windows.h first: the others build on its types. The chain parameters' later fields (the time
// the chain engine may spend fetching revocation lists) are declared only on request.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/wide.h"
#include "base/win_handle.h"
#include "tray_base/updater/http_client.h"
#include "tray_base/updater/http_client_win.h"

namespace lumaro {

namespace {

// WinHTTP's and CryptoAPI's own handle kinds, owned the way base/win_handle.h owns the kernel's.
struct InternetHandleTraits {
  using Handle = HINTERNET;
  static bool valid(HINTERNET handle) { return handle != nullptr; }
  static void close(HINTERNET handle) { WinHttpCloseHandle(handle); }
};
using InternetHandle = win::UniqueWin<InternetHandleTraits>;

struct StoreTraits {
  using Handle = HCERTSTORE;
  static bool valid(HCERTSTORE store) { return store != nullptr; }
  static void close(HCERTSTORE store) { CertCloseStore(store, 0); }
};
using StoreHandle = win::UniqueWin<StoreTraits>;

struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificateHandle = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// WinHTTP's own error codes (12000 and up) are described by its module, not by the system; the
// ones a user meets most get words of ours, the same on every Windows.
std::string winhttp_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer was not valid HTTP";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "a redirect went somewhere this transfer may not follow";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate names another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate was revoked";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "no secure connection could be made (the server's certificate may not be trusted)";
    default:
      break;
  }
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return windows_error_text(code);
  std::string text = windows_module_error_text(GetModuleHandleW(L"winhttp.dll"), code);
  if (text.empty()) return "WinHTTP error " + std::to_string(code);
  return text;
}

// A certificate authority bundle in PEM (tests only): the certificates it holds, as a store.
Result<StoreHandle> load_authorities(const std::string& ca_file) {
  const std::string pem = LUMARO_TRY_WITH(read_file(utf8_path(ca_file)), "read " + ca_file);
  StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return fail("certificate store", windows_error_text(GetLastError()));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end;
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::string der(size, '\0');
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                       reinterpret_cast<const BYTE*>(der.data()), size,
                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    }
  }
  return store;
}

// Checks the server's certificate against `authorities` alone, and its name against `host`. Only a
// copy told to trust its own authority file (the tests) gets here; the handshake then passes
// WinHTTP's own check of the authority, and the request goes out only if this one passes. The chain
// is built with the authorities as extra certificates; it must end in one of them.
Status verify_against(const CERT_CONTEXT* certificate, HCERTSTORE authorities, const std::wstring& host,
                      bool check_name) {
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, authorities, &parameters, 0, nullptr,
                               &raw_chain)) {
    return fail("certificate chain", windows_error_text(GetLastError()));
  }
  ChainHandle chain(raw_chain);
  const auto not_trusted = [] { return fail("certificate", "the server's certificate is not trusted"); };
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return not_trusted();
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // Only an authority of the file counts as the root: the system's own roots do not.
  const CERT_CONTEXT* listed =
      CertFindCertificateInStore(authorities, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
  if (listed == nullptr) return not_trusted();
  CertFreeCertificateContext(listed);
  // The root being unknown to the system is expected; anything else (a bad signature, an expired
  // or misused certificate, a broken chain) is not.
  if ((simple->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) {
    return not_trusted();
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = const_cast<wchar_t*>(host.c_str());
  extra.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA | (check_name ? 0 : SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return fail("certificate chain", windows_error_text(GetLastError()));
  }
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return fail("certificate", "the server's certificate names another host");
  }
  if (status.dwError != 0) return not_trusted();
  return ok();
}

// The longest the chain engine may spend fetching the revocation lists of one chain, all of its
// addresses together. An authority that does not answer then counts as one that could not be
// asked, rather than holding the transfer for the engine's own timeout on each address.
constexpr DWORD kRevocationFetchMs = 15000;

// Whether an authority revoked the server's certificate or one between it and its root, from the
// revocation lists the certificates name, which the system fetches and caches. The chain is built
// again for this alone: its trust and its name are judged by WinHTTP, or by verify_against.
Status check_revocation(const CERT_CONTEXT* certificate, HCERTSTORE authorities) {
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.dwUrlRetrievalTimeout = kRevocationFetchMs;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(
          nullptr, certificate, nullptr, authorities, &parameters,
          CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
          nullptr, &raw_chain)) {
    return fail("certificate chain", windows_error_text(GetLastError()));
  }
  ChainHandle chain(raw_chain);
  return win::revocation_verdict(chain->TrustStatus.dwErrorStatus);
}

// What the caller's thread and WinHTTP's callbacks share during one transfer. WinHTTP holds a
// shared_ptr to it as the request's context, from the send until the request's handle closes.
struct Exchange {
  enum class Step { none, sent, headers, read, failed };

  std::mutex mutex;
  std::condition_variable changed;
  HINTERNET request = nullptr;
  bool request_closed = false;
  Step step = Step::none;
  DWORD error = 0;
  DWORD bytes_read = 0;
  DWORD secure_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  std::string buffer = std::string(64 * 1024, '\0');

  // The certificate of the connection is checked before each request leaves on it: against the
  // authority file of a copy told to trust its own (once, for the host asked for), and whether it
  // was revoked (every time, since a redirect may lead to another host). The store is the
  // exchange's own, as WinHTTP may still be in a check when the caller has given up.
  StoreHandle authorities;
  std::wstring host;
  bool check_name = true;
  bool check_revocation = false;
  bool authority_checked = false;
  std::optional<Status> certificate_check;  // a refusal, once one came

  // Closes the request once, whoever asks first: the stop, a refused certificate, or the end.
  void close_request() {
    HINTERNET to_close = nullptr;
    {
      std::lock_guard lock(mutex);
      if (request_closed || request == nullptr) return;
      request_closed = true;
      to_close = request;
    }
    WinHttpCloseHandle(to_close);
  }

  void reach(Step reached, DWORD code = 0, DWORD bytes = 0) {
    {
      std::lock_guard lock(mutex);
      step = reached;
      error = code;
      bytes_read = bytes;
    }
    changed.notify_all();
  }
};

// Whether the address the request is about to go to (after any redirect) is an https:// one.
bool is_secure_url(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &size);
  std::wstring url(size / sizeof(wchar_t), L'\0');
  if (url.empty() || !WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &size)) return true;
  return _wcsnicmp(url.c_str(), L"https://", 8) == 0;
}

// The checks of the connection's certificate before a request goes out on it (see Exchange). Runs
// on WinHTTP's thread, which is the only one that touches `authority_checked`.
Status check_before_sending(HINTERNET request, Exchange& exchange) {
  if (!exchange.authorities && !exchange.check_revocation) return ok();
  // A redirect to plain HTTP (where that is allowed at all) has no certificate to check. The
  // address tells, as wine does not report SECURITY_FLAG_SECURE among the security flags.
  if (!is_secure_url(request)) return ok();
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
    return fail("server certificate", winhttp_error_text(GetLastError()));
  }
  CertificateHandle certificate(raw);
  if (exchange.authorities && !exchange.authority_checked) {
    exchange.authority_checked = true;
    if (auto trusted =
            verify_against(certificate.get(), exchange.authorities.get(), exchange.host, exchange.check_name);
        !trusted) {
      return trusted;
    }
  }
  if (exchange.check_revocation) return check_revocation(certificate.get(), exchange.authorities.get());
  return ok();
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* information, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (holder == nullptr) return;
  Exchange& exchange = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      if (Status checked = check_before_sending(handle, exchange); !checked) {
        {
          std::lock_guard lock(exchange.mutex);
          exchange.certificate_check = std::move(checked);
        }
        // Closing the request here ends the send before a byte of it leaves; no error callback
        // need follow a closed request, so the waiting thread hears of it from here.
        exchange.close_request();
        exchange.reach(Exchange::Step::failed, ERROR_WINHTTP_OPERATION_CANCELLED);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (information != nullptr && length >= sizeof(DWORD)) {
        std::lock_guard lock(exchange.mutex);
        exchange.secure_failure = *static_cast<DWORD*>(information);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      exchange.reach(Exchange::Step::sent);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange.reach(Exchange::Step::headers);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange.reach(Exchange::Step::read, 0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(information);
      exchange.reach(Exchange::Step::failed,
                     result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last callback of the request: WinHTTP's share of the exchange ends here.
      delete holder;
      break;
    default:
      break;
  }
}

// The texts of a certificate WinHTTP refused, from the flags its callback reported.
std::string secure_failure_text(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the server's certificate was revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "the server's certificate is not trusted";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "the server's certificate names another host";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return "the server's certificate has expired or is not yet valid";
  }
  return "the server's certificate is not valid";
}

DWORD clamp_ms(std::chrono::milliseconds value) {
  if (value.count() <= 0) return 0;
  return value.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(value.count());
}

std::string scheme_names(DWORD schemes) {
  std::string names;
  const auto add = [&](DWORD scheme, const char* name) {
    if ((schemes & scheme) == 0) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(WINHTTP_AUTH_SCHEME_NEGOTIATE, "Negotiate");
  add(WINHTTP_AUTH_SCHEME_NTLM, "NTLM");
  add(WINHTTP_AUTH_SCHEME_BASIC, "Basic");
  add(WINHTTP_AUTH_SCHEME_DIGEST, "Digest");
  add(WINHTTP_AUTH_SCHEME_PASSPORT, "Passport");
  return names.empty() ? "no scheme WinHTTP knows" : names;
}

}  // namespace

namespace win {

RequestSettings request_settings(const HttpOptions& options, bool secure, bool own_authorities) {
  RequestSettings settings;
  settings.disabled_features = WINHTTP_DISABLE_COOKIES;
  if (options.accept_invalid_certs) {
    settings.security_flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                               SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  } else if (options.accept_invalid_hostnames) {
    settings.security_flags |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  }
  // Our own authority replaces the system's: WinHTTP lets the unknown authority through, and the
  // request leaves only once verify_against has accepted the chain.
  if (own_authorities)
    settings.security_flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  // A copy that accepts any certificate has nothing to ask about.
  settings.check_revocation = secure && !options.accept_invalid_certs;
  return settings;
}

Status revocation_verdict(DWORD chain_errors) {
  if (chain_errors & CERT_TRUST_IS_REVOKED) return fail("the server's certificate was revoked");
  return ok();
}

Result<DWORD> proxy_sign_in_scheme(DWORD supported, DWORD target) {
  const std::string operation = "the proxy asks for a sign-in (407)";
  if (target != WINHTTP_AUTH_TARGET_PROXY) return fail(operation, "the demand is not the proxy's");
  if (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) return static_cast<DWORD>(WINHTTP_AUTH_SCHEME_NEGOTIATE);
  if (supported & WINHTTP_AUTH_SCHEME_NTLM) return static_cast<DWORD>(WINHTTP_AUTH_SCHEME_NTLM);
  return fail(operation, "it takes " + scheme_names(supported) +
                             ", which needs a user name and password; only a Windows sign-in (Negotiate or "
                             "NTLM) is answered");
}

}  // namespace win

namespace {

using HeadFn = HttpClient::HeadFn;
using ChunkFn = HttpClient::ChunkFn;
using BodyEnd = HttpClient::BodyEnd;

Result<HttpHead> transfer(const HttpOptions& options, std::string_view url, std::string_view accept,
                          const HeadFn& on_head, const ChunkFn& on_chunk, BodyEnd body_end,
                          const TransferLimits& limits) {
  const std::string operation = "GET " + std::string(url);
  if (options.cancel.stop_requested()) return fail(operation, "cancelled");
  const auto started = std::chrono::steady_clock::now();

  const std::wstring wide_url = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
    return fail(operation, "not a valid address: " + winhttp_error_text(GetLastError()));
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!secure && !(options.allow_insecure_transport && parts.nScheme == INTERNET_SCHEME_HTTP)) {
    // The same words libcurl uses, so a refusal reads alike on every platform.
    return fail(operation, "Protocol \"" + narrow(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)) +
                               "\" not supported");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment never goes to the server.
  if (size_t hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
  if (path.empty()) path = L"/";

  StoreHandle authorities;
  if (!options.ca_file_for_tests.empty()) {
    authorities = LUMARO_TRY_WITH(load_authorities(options.ca_file_for_tests), operation);
  }

  const std::wstring agent = widen(options.user_agent);
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  // Before Windows 8.1 the automatic proxy type is unknown; the configured proxy then.
  if (!session) {
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  if (!session) return fail(operation, winhttp_error_text(GetLastError()));

  // A connection that never answers or crawls must not hold the updater thread for ever: a read
  // that brings nothing for the low-speed time ends the transfer, and so does the total time.
  DWORD connect_ms = 30000;
  DWORD receive_ms = clamp_ms(limits.low_speed_time);
  if (limits.total_time.count() > 0) {
    connect_ms = std::min(connect_ms, clamp_ms(limits.total_time));
    receive_ms =
        receive_ms == 0 ? clamp_ms(limits.total_time) : std::min(receive_ms, clamp_ms(limits.total_time));
  }
  WinHttpSetTimeouts(session.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                     static_cast<int>(connect_ms), static_cast<int>(receive_ms));
  DWORD redirects = 10;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  // From HTTPS to plain HTTP only where plain HTTP is allowed at all.
  DWORD redirect_policy = options.allow_insecure_transport
                              ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                              : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy, sizeof redirect_policy);

  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(operation, winhttp_error_text(GetLastError()));

  auto exchange = std::make_shared<Exchange>();
  exchange->request = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (exchange->request == nullptr) return fail(operation, winhttp_error_text(GetLastError()));
  const win::RequestSettings settings = win::request_settings(options, secure, authorities.valid());
  exchange->authorities = std::move(authorities);
  exchange->host = host;
  exchange->check_revocation = settings.check_revocation;
  exchange->check_name = !options.accept_invalid_certs && !options.accept_invalid_hostnames;
  // However this function ends, the request closes; what WinHTTP still reports after that goes to
  // its own share of the exchange.
  struct CloseAtEnd {
    Exchange& exchange;
    ~CloseAtEnd() { exchange.close_request(); }
  } close_at_end{*exchange};

  DWORD disabled = settings.disabled_features;
  WinHttpSetOption(exchange->request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  DWORD security = settings.security_flags;
  if (security != 0) {
    WinHttpSetOption(exchange->request, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  }
  DWORD autologon = settings.autologon_policy;
  WinHttpSetOption(exchange->request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
  if (WinHttpSetStatusCallback(exchange->request, on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(operation, winhttp_error_text(GetLastError()));
  }

  std::stop_callback on_stop(options.cancel, [&exchange] {
    {
      std::lock_guard lock(exchange->mutex);  // a waiter is either before its check or waiting
    }
    exchange->changed.notify_all();
  });
  // Waits for `wanted` (or a failure, or the stop). WinHTTP's own timeouts bound every step.
  const auto await = [&](Exchange::Step wanted) -> Status {
    std::unique_lock lock(exchange->mutex);
    exchange->changed.wait(lock, [&] {
      return exchange->step == wanted || exchange->step == Exchange::Step::failed ||
             options.cancel.stop_requested();
    });
    if (options.cancel.stop_requested()) return fail(operation, "cancelled");
    if (exchange->step == Exchange::Step::failed) {
      if (exchange->certificate_check && !*exchange->certificate_check) {
        return fail(operation, exchange->certificate_check->error());
      }
      if (exchange->secure_failure != 0)
        return fail(operation, secure_failure_text(exchange->secure_failure));
      return fail(operation, winhttp_error_text(exchange->error));
    }
    exchange->step = Exchange::Step::none;
    return ok();
  };
  const auto start_failed = [&](DWORD code) -> Status {
    if (options.cancel.stop_requested()) return fail(operation, "cancelled");
    std::lock_guard lock(exchange->mutex);
    if (exchange->certificate_check && !*exchange->certificate_check) {
      return fail(operation, exchange->certificate_check->error());
    }
    return fail(operation, winhttp_error_text(code));
  };

  std::wstring headers = L"Accept: " + widen(accept) + L"\r\n";
  if (body_end == BodyEnd::at_close) headers += L"Connection: close\r\n";
  // WinHTTP's share of the exchange, released when the request's handle closes.
  auto* holder = new std::shared_ptr<Exchange>(exchange);
  const auto send_and_receive = [&]() -> Status {
    if (!WinHttpSendRequest(exchange->request, headers.c_str(), static_cast<DWORD>(-1L),
                            WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(holder))) {
      // No callback carries the context yet: the request closes with the context of the failed
      // send, so the share is released by HANDLE_CLOSING all the same.
      return fail(start_failed(GetLastError()).error());
    }
    LUMARO_TRY(await(Exchange::Step::sent));
    if (!WinHttpReceiveResponse(exchange->request, nullptr))
      return fail(start_failed(GetLastError()).error());
    return await(Exchange::Step::headers);
  };
  const auto status_code = [&]() -> Result<DWORD> {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(exchange->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(start_failed(GetLastError()).error());
    }
    return status;
  };
  LUMARO_TRY(send_and_receive());
  DWORD status = LUMARO_TRY(status_code());
  // A proxy that wants to know who is asking is answered once with the user's Windows sign-in;
  // WinHTTP answers its further rounds (NTLM's challenge) by itself. A second 407 is the end.
  if (status == HTTP_STATUS_PROXY_AUTH_REQ) {
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(exchange->request, &supported, &first, &target)) {
      return fail(operation, "the proxy asks for a sign-in (407): " + winhttp_error_text(GetLastError()));
    }
    const DWORD scheme = LUMARO_TRY_WITH(win::proxy_sign_in_scheme(supported, target), operation);
    if (!WinHttpSetCredentials(exchange->request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                               nullptr)) {
      return fail(operation, "the proxy asks for a sign-in (407): " + winhttp_error_text(GetLastError()));
    }
    LUMARO_TRY(send_and_receive());
    status = LUMARO_TRY(status_code());
    if (status == HTTP_STATUS_PROXY_AUTH_REQ) {
      return fail(operation, "the proxy asks for a sign-in (407): it refused the Windows sign-in");
    }
  }

  HttpHead head;
  head.status = static_cast<long>(status);
  DWORD size = 0;
  WinHttpQueryHeaders(exchange->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(exchange->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(size / sizeof(wchar_t));
      head.headers = parse_header_lines(narrow(raw));
    }
  }
  if (on_head && !on_head(head)) return head;

  const auto too_large = [&] {
    return fail(operation, limits.body_name + " is larger than " + byte_size_text(limits.max_body_bytes));
  };
  // An announced length beyond the bound would only be read to be thrown away.
  auto announced = parse_content_length(head.header("Content-Length"));
  if (limits.max_body_bytes > 0 && announced && *announced > limits.max_body_bytes) return too_large();

  std::uint64_t body_bytes = 0;
  // The low-speed rule: each period of `low_speed_time` must bring at least its share of bytes.
  auto window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  for (;;) {
    if (!WinHttpReadData(exchange->request, exchange->buffer.data(),
                         static_cast<DWORD>(exchange->buffer.size()), nullptr)) {
      return fail(start_failed(GetLastError()).error());
    }
    LUMARO_TRY(await(Exchange::Step::read));
    const DWORD read = exchange->bytes_read;
    if (read == 0) break;
    if (limits.max_body_bytes > 0 && read > limits.max_body_bytes - body_bytes) return too_large();
    body_bytes += read;
    if (on_chunk) on_chunk(std::string_view(exchange->buffer.data(), read));

    const auto now = std::chrono::steady_clock::now();
    if (limits.total_time.count() > 0 && now - started > limits.total_time) {
      return fail(operation, "the transfer took longer than " +
                                 std::to_string(limits.total_time.count() / 1000) + " seconds");
    }
    window_bytes += read;
    if (limits.low_speed_time.count() > 0 && now - window_start >= limits.low_speed_time) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - window_start).count();
      if (window_bytes < static_cast<std::uint64_t>(limits.low_speed_bytes_per_second) * seconds) {
        return fail(operation,
                    "the transfer was slower than " + std::to_string(limits.low_speed_bytes_per_second) +
                        " bytes a second for " + std::to_string(limits.low_speed_time.count()) + " seconds");
      }
      window_start = now;
      window_bytes = 0;
    }
  }
  if (options.cancel.stop_requested()) return fail(operation, "cancelled");
  return head;
}

}  // namespace

Result<HttpHead> HttpClient::get_streaming(std::string_view url, std::string_view accept,
                                           const HeadFn& on_head, const ChunkFn& on_chunk, BodyEnd body_end,
                                           const TransferLimits& limits) const {
  return transfer(options_, url, accept, on_head, on_chunk, body_end, limits);
}

}  // namespace lumaro
