// The transfer on Windows: WinHTTP, which brings the system's proxy settings and its certificate
// store, the same ones the user's browser trusts. The calls run synchronously on the caller's
// thread; a stop closes the request handle from the stopping thread, which WinHTTP documents as the
// way to end a synchronous call under way.
#include <wincrypt.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/wide.h"
#include "tray_base/updater/http_client.h"

namespace lumaro {

namespace {

struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificateHandle = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

struct EngineFreer {
  void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
using EngineHandle = std::unique_ptr<std::remove_pointer_t<HCERTCHAINENGINE>, EngineFreer>;

// WinHTTP's own error codes (12000 and up) are described by its module, not by the system.
std::string winhttp_error_text(DWORD code) {
  if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
    return "the server's certificate is not trusted";
  }
  if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) return "the server's certificate names another host";
  if (code == ERROR_WINHTTP_TIMEOUT) return "the transfer timed out";
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return windows_error_text(code);
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "WinHTTP error " + std::to_string(code);
  std::string text = narrow(std::wstring_view(buffer, length));
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

// A certificate authority bundle in PEM (tests only): the certificates it holds, as a store.
Result<StoreHandle> load_authorities(const std::string& ca_file) {
  auto pem = read_file(utf8_path(ca_file));
  if (!pem) return fail("read " + ca_file, pem.error());
  StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return fail("certificate store", windows_error_text(GetLastError()));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = pem->find(kBegin, at)) != std::string::npos) {
    const size_t end = pem->find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem->substr(at, end + kEnd.size() - at);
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
// WinHTTP's own checks of the authority and the request goes out only if this one passes.
Status verify_against(HINTERNET request, HCERTSTORE authorities, const std::wstring& host, bool check_name) {
  const CERT_CONTEXT* raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || raw == nullptr) {
    return fail("server certificate", winhttp_error_text(GetLastError()));
  }
  CertificateHandle certificate(raw);
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = authorities;
  HCERTCHAINENGINE raw_engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &raw_engine)) {
    return fail("certificate chain", windows_error_text(GetLastError()));
  }
  EngineHandle engine(raw_engine);
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(engine.get(), certificate.get(), nullptr, certificate->hCertStore, &parameters,
                               0, nullptr, &raw_chain)) {
    return fail("certificate chain", windows_error_text(GetLastError()));
  }
  ChainHandle chain(raw_chain);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = const_cast<wchar_t*>(host.c_str());
  if (!check_name) extra.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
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
  if (status.dwError != 0) return fail("certificate", "the server's certificate is not trusted");
  return ok();
}

// The request handle, closed exactly once: by the stop when it comes first (which ends a call under
// way on the transfer's thread), else when the transfer is over.
class StoppableRequest {
 public:
  explicit StoppableRequest(HINTERNET request) : request_(request) {}
  ~StoppableRequest() { close(); }
  StoppableRequest(const StoppableRequest&) = delete;
  StoppableRequest& operator=(const StoppableRequest&) = delete;

  HINTERNET get() const { return request_; }
  void stop() {
    stopped_.store(true);
    close();
  }
  bool stopped() const { return stopped_.load(); }

 private:
  void close() {
    std::lock_guard lock(mutex_);
    if (request_ != nullptr && !closed_) {
      closed_ = true;
      WinHttpCloseHandle(request_);
    }
  }
  HINTERNET request_;
  std::mutex mutex_;
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
};

DWORD clamp_ms(std::chrono::milliseconds value) {
  if (value.count() <= 0) return 0;
  return value.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(value.count());
}

}  // namespace

Result<HttpHead> HttpClient::get_streaming(std::string_view url, std::string_view accept,
                                           const HeadFn& on_head, const ChunkFn& on_chunk, BodyEnd body_end,
                                           const TransferLimits& limits) const {
  const std::string operation = "GET " + std::string(url);
  if (options_.cancel.stop_requested()) return fail(operation, "cancelled");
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
  if (!secure && !(options_.allow_insecure_transport && parts.nScheme == INTERNET_SCHEME_HTTP)) {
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
  if (!options_.ca_file.empty()) {
    auto loaded = load_authorities(options_.ca_file);
    if (!loaded) return fail(operation, loaded.error());
    authorities = std::move(*loaded);
  }

  const std::wstring agent = widen(options_.user_agent);
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  // Before Windows 8.1 the automatic proxy type is unknown; the configured proxy then.
  if (!session) {
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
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
  DWORD redirect_policy = options_.allow_insecure_transport
                              ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                              : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy, sizeof redirect_policy);

  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(operation, winhttp_error_text(GetLastError()));
  HINTERNET raw_request =
      WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (raw_request == nullptr) return fail(operation, winhttp_error_text(GetLastError()));
  StoppableRequest request(raw_request);
  std::stop_callback on_stop(options_.cancel, [&request] { request.stop(); });
  const auto failed = [&](DWORD code) -> Result<HttpHead> {
    if (request.stopped() || options_.cancel.stop_requested()) return fail(operation, "cancelled");
    return fail(operation, winhttp_error_text(code));
  };

  DWORD features = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD security = 0;
  if (options_.accept_invalid_certs) {
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  } else if (options_.accept_invalid_hostnames) {
    security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  }
  // Our own authority replaces the system's: WinHTTP lets the unknown authority through, and the
  // request is sent only once verify_against has accepted the chain.
  if (authorities) security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (security != 0)
    WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);

  std::wstring headers = L"Accept: " + widen(accept) + L"\r\n";
  if (body_end == BodyEnd::at_close) headers += L"Connection: close\r\n";
  if (authorities && secure) {
    // The handshake happens when the request is sent; checking before sending means a connection
    // of its own first: the empty request below only opens it (WinHTTP keeps it for the GET).
    struct Check {
      StoppableRequest* request;
      HCERTSTORE authorities;
      std::wstring host;
      bool check_name;
      Status result = ok();
      bool done = false;
    } check{&request, authorities.get(), host,
            !options_.accept_invalid_certs && !options_.accept_invalid_hostnames};
    WinHttpSetStatusCallback(
        request.get(),
        [](HINTERNET handle, DWORD_PTR context, DWORD status, void*, DWORD) -> void {
          auto* check = reinterpret_cast<Check*>(context);
          if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || check == nullptr || check->done) return;
          check->done = true;
          check->result = verify_against(handle, check->authorities, check->host, check->check_name);
          // Closing the handle here ends the send before a byte of the request leaves.
          if (!check->result) check->request->stop();
        },
        WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    const BOOL sent = WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1L),
                                         WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(&check));
    const DWORD code = sent ? 0 : GetLastError();
    if (check.done && !check.result) return fail(operation, check.result.error());
    if (!sent) return failed(code);
  } else if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(-1L),
                                 WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return failed(GetLastError());
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed(GetLastError());

  HttpHead head;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(GetLastError());
  }
  head.status = static_cast<long>(status);
  size = 0;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                      &size, WINHTTP_NO_HEADER_INDEX);
  if (size > 0) {
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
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
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return failed(GetLastError());
    }
    if (read == 0) break;
    if (limits.max_body_bytes > 0 && read > limits.max_body_bytes - body_bytes) return too_large();
    body_bytes += read;
    if (on_chunk) on_chunk(std::string_view(buffer.data(), read));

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
    if (options_.cancel.stop_requested()) return fail(operation, "cancelled");
  }
  if (options_.cancel.stop_requested()) return fail(operation, "cancelled");
  return head;
}

}  // namespace lumaro
