// The application's script world and its channel to the program.
//
// The application's script world. WebView2 runs every script in the page's own world, so the
// channel of ScriptWorld::app is built from what the page cannot reach:
// - At start the application draws a 256-bit secret from the system's generator (BCryptGenRandom).
// - The first script added for document creation, which WebView2 runs before any script of the
//   page in every new document, keeps in its closure the pristine postMessage of chrome.webview
//   (bound to it), the Proxy constructor and the secret. It runs the application world's scripts
//   of this window inside that closure, each with its own `window`: a proxy of the real one whose
//   `webkit.messageHandlers.lumaroApp.postMessage(text)` posts "<secret>\n<text>", as the isolated
//   world's channel does on Linux. For scripts run later (evaluate_script in the application's
//   world) it defines a non-writable, non-configurable window property whose function hands out
//   such a `window` only to a caller that passes the secret; the backend wraps those scripts with
//   the secret itself. Every wrapper is strict code, so no page function it calls can climb to its
//   source through Function.prototype.caller.
// - WebMessageReceived passes a message on only when it comes from the top-level document, from
//   the address the view shows, and starts with the secret; the secret is removed. Page code that
//   calls chrome.webview.postMessage itself, or replaces it (the copy kept is the one from before
//   any page script ran), posts nothing the application accepts.
// What it holds against: page code forging an action of the window chrome. What it does not defend
// against, unlike a real isolated world: the page sharing the DOM and the prototypes with the
// application's scripts, so it can change what those scripts see and do (built-in methods they
// call, events they hear: the chrome bar's script accepts only trusted events), and a compromised
// renderer process, which sees everything of the document anyway.
#include "shell/win/win_webview.h"

#include <cstdio>

#include "base/wide.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

// The window property through which scripts run later reach the application's world.
constexpr const char* kAppWorldProperty = "__lumaroAppWorld";

// A JavaScript string literal of `text`.
std::string js_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  // A literal inside a script element could end it; none is used here, but the texts stay safe.
  out += "'";
  return out;
}

}  // namespace

std::string WebView::bootstrap_script() const {
  const std::string& secret = window_.app().app_channel_secret();
  std::string script =
      "(function () {\n"
      "  'use strict';\n"
      "  var webview = window.chrome && window.chrome.webview;\n"
      "  var send = webview && typeof webview.postMessage === 'function' ? webview.postMessage.bind(webview) "
      ": null;\n"
      "  var secret = " +
      js_string(secret) +
      ";\n"
      "  var ProxyOf = Proxy;\n"
      "  var freeze = Object.freeze;\n"
      "  var handler = freeze({ postMessage: function (text) {\n"
      "    if (send !== null && window.top === window.self && typeof text === 'string') send(secret + '\\n' "
      "+ text);\n"
      "  } });\n"
      "  var webkit = freeze({ messageHandlers: freeze({ " +
      std::string(kAppMessageChannel) +
      ": handler }) });\n"
      "  function appWindow() {\n"
      "    return new ProxyOf(window, {\n"
      "      get: function (target, key) { return key === 'webkit' ? webkit : target[key]; },\n"
      "      set: function (target, key, value) { target[key] = value; return true; }\n"
      "    });\n"
      "  }\n"
      "  Object.defineProperty(window, " +
      js_string(kAppWorldProperty) +
      ", { value: function (key) { return key === secret ? appWindow() : undefined; },\n"
      "    writable: false, configurable: false, enumerable: false });\n";
  for (const UserScript& user_script : window_.options().scripts) {
    if (user_script.world != ScriptWorld::app) continue;
    if (user_script.frames == UserScript::Frames::main_only) script += "  if (window.top === window.self)\n";
    script += "  (function (window) {\n" + user_script.source + "\n  })(appWindow());\n";
  }
  script += "})();\n";
  return script;
}

std::string WebView::wrap_app_script(const std::string& source) const {
  return "(function () {\n  'use strict';\n  var world = window." + std::string(kAppWorldProperty) +
         " && window." + kAppWorldProperty + "(" + js_string(window_.app().app_channel_secret()) +
         ");\n  if (!world) return;\n  (function (window) {\n" + source + "\n  })(world);\n})();\n";
}

std::optional<std::string> accept_app_message(const std::string& message, const std::string& source,
                                              const std::string& shown, const std::string& secret) {
  if (source != shown) return std::nullopt;
  const std::string prefix = secret + "\n";
  if (prefix.size() < 33 || !message.starts_with(prefix)) return std::nullopt;
  return message.substr(prefix.size());
}

void WebView::register_app_channel() {
  EventRegistrationToken token{};
  // ICoreWebView2::add_WebMessageReceived: raised for what the top-level document posts; a
  // sub-frame's messages reach only its ICoreWebView2Frame, which the program never listens to.
  view_->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>(
          [this](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto client = window_.client();
            if (!client) return S_OK;
            LPWSTR text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
            const std::string message = take_string(text);
            LPWSTR from = nullptr, shown = nullptr;
            args->get_Source(&from);
            sender->get_Source(&shown);
            auto accepted = accept_app_message(message, take_string(from), take_string(shown),
                                               window_.app().app_channel_secret());
            if (accepted) client->on_app_message(*accepted);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_WebMessageReceived, token);
}

}  // namespace lumaro::shell::win
