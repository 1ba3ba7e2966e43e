#include "tray_base/updater/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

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

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the callbacks share during one transfer.
struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::ChunkFn* on_chunk = nullptr;
  HttpHead head;
  std::stop_token cancel;
  std::uint64_t max_body_bytes = 0;  // 0: no bound
  std::uint64_t body_bytes = 0;
  bool head_delivered = false;
  bool stopped = false;
  bool cancelled = false;
  bool too_large = false;

  // Called once the final answer's headers are complete: at its first body byte, or at the end
  // for an answer without a body. Redirect answers never get here. False ends the transfer.
  bool deliver_head() {
    if (head_delivered) return !stopped && !too_large;
    head_delivered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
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
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim answer): forget the earlier headers.
    transfer->head.headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
  }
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

std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  for (char c : *value) {
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t total = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return total;
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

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

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  transfer.cancel = options_.cancel;
  transfer.max_body_bytes = limits.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string url_text(url);
  const char* protocols = options_.allow_insecure_transport ? "http,https" : "https";

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A connection that never answers or crawls must not hold the updater thread for ever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  if (limits.total_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (body_end == BodyEnd::at_close) curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options_.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST,
                   options_.accept_invalid_certs || options_.accept_invalid_hostnames ? 0L : 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  // Windows (Schannel) checks each certificate's revocation, and fails the connection when the
  // revocation list or responder cannot be reached (a proxy that blocks them, a captive portal). A
  // certificate found revoked still fails; one whose state cannot be learnt does not. The OpenSSL
  // build of Linux does not check revocation and ignores this.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(c);
  if (transfer.cancelled) return fail(operation, "cancelled");
  const auto too_large = [&] {
    return fail(operation, limits.body_name + " is larger than " + byte_size_text(limits.max_body_bytes));
  };
  if (transfer.too_large) return too_large();
  if (transfer.stopped) return transfer.head;
  if (code != CURLE_OK) {
    return fail(operation, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
  }
  if (!transfer.deliver_head() && transfer.too_large) return too_large();
  return transfer.head;
}

Result<HttpResponse> HttpClient::get(std::string_view url, std::string_view accept,
                                     const TransferLimits& limits) const {
  HttpResponse response;
  auto head = get_streaming(
      url, accept, [](const HttpHead&) { return true; },
      [&response](std::string_view chunk) { response.body.append(chunk); }, BodyEnd::by_length, limits);
  if (!head) return fail(head.error());
  response.head = std::move(*head);
  return response;
}

}  // namespace lumaro
