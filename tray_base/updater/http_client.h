// The updater's HTTP client: GET over libcurl with the system's certificate store, certificate
// and host-name checks on, HTTPS only unless insecure transport is allowed.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumaro {

struct HttpOptions {
  std::string user_agent;
  bool allow_insecure_transport = false;  // lets http:// through as well as https://
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // A certificate authority bundle used instead of the system's default bundle. Tests point it at
  // their own authority; nothing in the application sets it.
  std::string ca_file;
  // Ends a transfer under way, within about a second, with the cause "cancelled"; a transfer asked
  // for after the stop does not start. The application stops its updater this way at shutdown.
  std::stop_token cancel;
};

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
  Result<HttpResponse> get(std::string_view url, std::string_view accept) const;

  // Where the body ends. `by_length` trusts the answer's Content-Length (libcurl refuses an
  // answer whose value does not parse). `at_close` asks the server to close the connection after
  // the answer and reads until then, so a malformed Content-Length does not fail the transfer;
  // the caller reads the header itself.
  enum class BodyEnd { by_length, at_close };

  // Streams the body of `url`. `on_head` sees the final answer's status and headers before any
  // body byte and returns false to stop there (the result is then the head alone); `on_chunk`
  // receives the body piece by piece. Redirects are followed.
  using HeadFn = std::function<bool(const HttpHead&)>;
  using ChunkFn = std::function<void(std::string_view)>;
  Result<HttpHead> get_streaming(std::string_view url, std::string_view accept, const HeadFn& on_head,
                                 const ChunkFn& on_chunk, BodyEnd body_end = BodyEnd::by_length) const;

 private:
  HttpOptions options_;
};

}  // namespace lumaro
