#include "shell/shell.h"

#include <algorithm>

#include "base/url.h"

namespace lumaro::shell {

double zoom_after(double current, Zoom how) {
  constexpr double kStep = 1.1;
  switch (how) {
    case Zoom::in:
      return std::min(kMaxZoom, current * kStep);
    case Zoom::out:
      return std::max(kMinZoom, current / kStep);
    case Zoom::reset:
      break;
  }
  return 1.0;
}

// The answers of a window nobody listens to.
bool WebViewClient::on_navigation(const std::string&) { return true; }
void WebViewClient::on_main_frame_committed(const std::string&) {}
void WebViewClient::on_new_window(const std::string&) {}
void WebViewClient::on_page_load(Window&, PageLoadEvent, const std::string&) {}
void WebViewClient::on_page_drawn(Window&) {}
std::string WebViewClient::on_download_requested(const DownloadRequest&) { return {}; }
void WebViewClient::on_download_finished(const DownloadFinished&) {}
void WebViewClient::on_permission(PermissionRequest request) {
  if (request.answer) request.answer(false);
}
void WebViewClient::on_notification(const WebNotification&) {}
void WebViewClient::on_notification_closed(uint64_t) {}
void WebViewClient::on_app_message(const std::string&) {}
void WebViewClient::on_shortcut(Shortcut) {}
void WebViewClient::on_load_failed(Window&, const LoadError&) {}
void WebViewClient::on_process_ended(Window&, ProcessEnd) {}
void WebViewClient::on_restarted(Window&) {}
void WebViewClient::on_responsiveness(Window&, Responsiveness) {}

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute URL starts with a scheme: a letter, then letters, digits, '+', '-' or '.', then ':',
// all before any '/', '?' or '#'. Anything else names an application page, whose query may well
// hold a URL of its own.
bool has_scheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return false;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string resolve_app_page(std::string_view page) {
  if (has_scheme(page)) return std::string(page);
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kAppPageOrigin).append(page);
}

bool is_openable_url(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme == "mailto" || scheme == "tel") return url.size() > colon + 1;
  if (scheme != "http" && scheme != "https") return false;
  // A web address must at least name a host; "https:" alone or "https:///x" opens nothing useful.
  auto parsed = Url::parse(url);
  return parsed.has_value() && !parsed->host().empty();
}

}  // namespace lumaro::shell
