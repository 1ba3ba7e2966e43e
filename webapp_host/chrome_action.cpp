/*
 * Turns window actions into names and back. Both parsers strip the reserved prefix and share one
 * lookup, which compares against the names the switch gives, so the two directions cannot
 * disagree.
 */
#include "webapp_host/chrome_action.h"

#include <string>

namespace lumaro {

std::string_view chrome_action_name(ChromeAction action) {
  switch (action) {
    case ChromeAction::refresh:
      return "refresh";
    case ChromeAction::minimize:
      return "minimize";
    case ChromeAction::maximize:
      return "maximize";
    case ChromeAction::close:
      return "close";
  }
  return {};
}

namespace {

std::optional<ChromeAction> action_named(std::string_view name) {
  // An action left out of this list is not recognised, even if the switch names it.
  for (ChromeAction action :
       {ChromeAction::refresh, ChromeAction::minimize, ChromeAction::maximize, ChromeAction::close}) {
    if (name == chrome_action_name(action)) return action;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ChromeAction> parse_chrome_message(std::string_view message) {
  if (!message.starts_with(kChromeActionPrefix)) return std::nullopt;
  message.remove_prefix(kChromeActionPrefix.size());
  return action_named(message);
}

std::optional<ChromeAction> parse_chrome_action(const Url& url) {
  const std::string path = url.path();
  const size_t at = path.find(kChromeActionPrefix);
  if (at == std::string::npos) return std::nullopt;
  std::string_view name(path);
  name.remove_prefix(at + kChromeActionPrefix.size());
  // The name ends at the next slash, so "close/x" gives "close"; without a slash, find returns
  // npos and substr keeps everything.
  name = name.substr(0, name.find('/'));
  return action_named(name);
}

}  // namespace lumaro
