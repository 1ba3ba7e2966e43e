// The updater's HTTP client: GET with the system's certificate store, certificate and host-name
// checks on, HTTPS only unless insecure transport is allowed, through the desktop's proxy. libcurl
// does the transfer on Linux (http_client_curl.cpp), asking `HttpOptions::proxy` for each request
// and each redirect; WinHTTP on Windows (http_client_win.cpp), which applies the system's proxy
// settings itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray_base/updater/proxy.h"

namespace lumaro {

struct HttpOptions {
  std::string user_agent;
  bool allow_insecure_transport = false;  // lets http:// through as well as https://
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // A test seam: a certificate authority bundle used instead of the system's default bundle, which
  // the transfer tests (tests/tray_base/updater/http_test.cpp, http_client_win_test.cpp) point at
  // their own authority. Nothing in the application sets it.
  std::string ca_file_for_tests;
  // The desktop's proxies for a URL (libcurl only: WinHTTP asks the system itself). Empty: every
  // request goes direct. libcurl's own reading of the proxy variables never applies.
  ProxyLookup proxy;
  // Ends a transfer under way, within about a second, with the cause "cancelled"; a transfer asked
  // for after the stop does not start. The application stops its updater this way at shutdown.
  std::stop_token cancel;
};

// Bounds on one transfer. The defaults bound nothing but a transfer that stalls completely.
struct TransferLimits {
  // The most body bytes taken, 0 for no bound. An answer whose Content-Length announces more ends
  // before its body; one that sends more ends at the byte that crosses the bound, so no more than
  // this ever reaches the caller. The error reads "{body_name} is larger than {bound}".
  std::uint64_t max_body_bytes = 0;
  std::string body_name = "the answer";
  // The whole transfer, connection included; zero for no bound.
  std::chrono::milliseconds total_time{0};
  // A transfer that moves fewer bytes a second than this for `low_speed_time` is given up.
  long low_speed_bytes_per_second = 1;
  std::chrono::seconds low_speed_time{60};
};

// The total length from a Content-Length value: visible ASCII, an unsigned decimal number with
// an optional leading "+". Nothing otherwise (the transfer goes on without a total).
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value);

// A byte count as the bound of an error text: "512 MiB", "64 KiB", "1000 bytes".
std::string byte_size_text(std::uint64_t bytes);

// The headers of the last answer in a run of header lines ("Name: value", one per line), in
// order; a status line ("HTTP/...") starts a new answer (after a redirect or an interim answer).
std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view text);

struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order

  // The value of the first header of this name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}

  // Fetches `url` whole. `accept` is sent as the Accept header.
  Result<HttpResponse> get(std::string_view url, std::string_view accept,
                           const TransferLimits& limits = {}) const;

  // Where the body ends. `by_length` trusts the answer's Content-Length (libcurl refuses an
  // answer whose value does not parse). `at_close` asks the server to close the connection after
  // the answer and reads until then, so a malformed Content-Length does not fail the transfer;
  // the caller reads the header itself.
  enum class BodyEnd { by_length, at_close };

  // Streams the body of `url`. `on_head` sees the final answer's status and headers before any
  // body byte and returns false to stop there (the result is then the head alone); `on_chunk`
  // receives the body piece by piece. Redirects are followed. `limits` bounds the final answer's
  // body (checked after `on_head` has accepted it) and the time.
  using HeadFn = std::function<bool(const HttpHead&)>;
  using ChunkFn = std::function<void(std::string_view)>;
  Result<HttpHead> get_streaming(std::string_view url, std::string_view accept, const HeadFn& on_head,
                                 const ChunkFn& on_chunk, BodyEnd body_end = BodyEnd::by_length,
                                 const TransferLimits& limits = {}) const;

 private:
  HttpOptions options_;
};

}  // namespace lumaro
