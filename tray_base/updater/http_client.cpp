#include "tray_base/updater/http_client.h"

#include <charconv>

#include "base/url.h"

namespace lumaro {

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

Result<HttpResponse> HttpClient::get(std::string_view url, std::string_view accept,
                                     const TransferLimits& limits) const {
  HttpResponse response;
  response.head = LUMARO_TRY(get_streaming(
      url, accept, [](const HttpHead&) { return true; },
      [&response](std::string_view chunk) { response.body.append(chunk); }, BodyEnd::by_length, limits));
  return response;
}

std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  const auto trim = [](std::string_view part) {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() &&
           (part.back() == ' ' || part.back() == '\t' || part.back() == '\r' || part.back() == '\n')) {
      part.remove_suffix(1);
    }
    return part;
  };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a redirect or an interim answer): forget the earlier headers.
      headers.clear();
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    }
  }
  return headers;
}

}  // namespace lumaro
