#include "tray_base/updater/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/url.h"

namespace lumaro {

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A redirect is followed by this client itself rather than by libcurl, so that every hop goes
// through the proxy the desktop gives for its own URL.
constexpr int kMaxRedirects = 10;

// What the callbacks share during one request (one hop of a transfer).
struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::ChunkFn* on_chunk = nullptr;
  HttpHead head;
  std::string raw_headers;  // every header line received, of every answer
  std::stop_token cancel;
  std::uint64_t max_body_bytes = 0;  // 0: no bound
  std::uint64_t body_bytes = 0;
  std::optional<std::string> redirect;  // where a redirect answer sends the transfer next
  bool head_delivered = false;
  bool stopped = false;
  bool cancelled = false;
  bool too_large = false;

  // Called once the answer's headers are complete: at its first body byte, or at the end for an
  // answer without a body. A redirect answer is kept from the caller and only noted. False ends the
  // request.
  bool deliver_head() {
    if (head_delivered) return !stopped && !too_large && !redirect;
    head_delivered = true;
    head.headers = parse_header_lines(raw_headers);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
    if (head.status >= 300 && head.status <= 399) {
      // libcurl works out the absolute address of the Location it would follow.
      char* location = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        redirect = location;
        return false;
      }
    }
    if (on_head != nullptr && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    // An announced length beyond the bound would only be read to be thrown away.
    auto announced = parse_content_length(head.header("Content-Length"));
    if (max_body_bytes > 0 && announced && *announced > max_body_bytes) too_large = true;
    return !too_large;
  }

  // Counts a piece of the body; false when it would cross the bound, which it then never does.
  bool take(size_t length) {
    if (max_body_bytes > 0 && length > max_body_bytes - body_bytes) {
      too_large = true;
      return false;
    }
    body_bytes += length;
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->raw_headers.append(data, size * count);
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Returning less than the piece makes libcurl stop with a write error.
  if (!transfer->deliver_head() || !transfer->take(size * count)) return 0;
  if (transfer->on_chunk != nullptr) (*transfer->on_chunk)(std::string_view(data, size * count));
  return size * count;
}

// libcurl calls this often while data flows and about once a second while it waits, in every phase
// of the transfer; a non-zero answer aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->cancel.stop_requested()) return 0;
  transfer->cancelled = true;
  return 1;
}

}  // namespace

Result<HttpHead> HttpClient::get_streaming(std::string_view url, std::string_view accept,
                                           const HeadFn& on_head, const ChunkFn& on_chunk, BodyEnd body_end,
                                           const TransferLimits& limits) const {
  init_curl_once();
  const std::string operation = "GET " + std::string(url);
  if (options_.cancel.stop_requested()) return fail(operation, "cancelled");
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail(operation, "could not create an HTTP handle");

  SlistPtr headers(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  if (!headers) return fail(operation, "out of memory");
  // Appending keeps the list's head, which `headers` already owns.
  if (body_end == BodyEnd::at_close && curl_slist_append(headers.get(), "Connection: close") == nullptr) {
    return fail(operation, "out of memory");
  }

  char error_buffer[CURL_ERROR_SIZE] = {};
  const char* protocols = options_.allow_insecure_transport ? "http,https" : "https";

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Every hop, the redirected ones included, is held to these.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A connection that never answers or crawls must not hold the updater thread for ever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body_end == BodyEnd::at_close) curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Through a proxy too: the tunnel carries TLS to the release host, whose certificate is checked
  // exactly as on a direct connection.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options_.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST,
                   options_.accept_invalid_certs || options_.accept_invalid_hostnames ? 0L : 2L);
  if (!options_.ca_file_for_tests.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file_for_tests.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options_.ca_file_for_tests.c_str());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::string hop_url(url);
  for (int redirects = 0;; ++redirects) {
    const ProxyChoice proxy = LUMARO_TRY_WITH(choose_proxy(options_.proxy, hop_url), operation);
    if (proxy.direct()) {
      // An empty proxy and "*" both keep libcurl from reading http_proxy, https_proxy and no_proxy.
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    } else {
      curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
      curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    }
    // The time bound is the whole transfer's, every hop included.
    if (limits.total_time.count() > 0) {
      const auto left =
          limits.total_time - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (left.count() <= 0) {
        return fail(operation, "Operation timed out after " + std::to_string(limits.total_time.count()) +
                                   " milliseconds");
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(c, CURLOPT_URL, hop_url.c_str());

    Transfer transfer;
    transfer.curl = c;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.cancel = options_.cancel;
    transfer.max_body_bytes = limits.max_body_bytes;
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    error_buffer[0] = '\0';

    CURLcode code = curl_easy_perform(c);
    if (transfer.cancelled) return fail(operation, "cancelled");
    // An answer without a body shows its head only now.
    if (code == CURLE_OK) transfer.deliver_head();
    if (transfer.redirect) {
      if (redirects == kMaxRedirects) {
        return fail(operation, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      }
      hop_url = std::move(*transfer.redirect);
      continue;
    }
    if (transfer.too_large) {
      return fail(operation, limits.body_name + " is larger than " + byte_size_text(limits.max_body_bytes));
    }
    if (transfer.stopped) return transfer.head;
    if (code != CURLE_OK) {
      // libcurl may name the proxy; its password stays out of anything logged or shown.
      return fail(operation,
                  without_credentials(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)));
    }
    return transfer.head;
  }
}

}  // namespace lumaro
