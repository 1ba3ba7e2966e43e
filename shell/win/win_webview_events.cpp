// The web view's events: navigation, new windows, permission requests, process failures,
// keyboard shortcuts, zoom and the page's notifications. Downloads have a file of their own.
#include "shell/win/win_webview.h"

#include "base/log.h"
#include "base/wide.h"
#include "shell/win/ui_timer.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

// Folds the engine's many statuses into the few kinds the client handles; the five certificate
// statuses all become tls, which is what makes the NavigationCompleted handler fill in the
// certificate list as well.
LoadError::Kind load_error_kind(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return LoadError::Kind::name_resolution;
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return LoadError::Kind::network_unreachable;
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return LoadError::Kind::timeout;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return LoadError::Kind::connection;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return LoadError::Kind::tls;
    default:
      // A status without a case, such as REDIRECT_FAILED, ends up here; its finer meaning survives
      // only in the text from web_error_name.
      return LoadError::Kind::other;
  }
}

// Called only for a status that load_error_kind has mapped to tls, so the default is reached by
// just two of them: a client certificate with errors and an invalid certificate. The list holds
// exactly one problem, since the engine reports a single status per load.
std::vector<LoadError::Certificate> certificate_problems(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  using C = LoadError::Certificate;
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return {C::wrong_name};
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return {C::expired};
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return {C::revoked};
    // The engine does not say more for an untrusted authority and similar faults.
    default:
      return {C::other};
  }
}

// Gives the text for LoadError::detail. It returns string literals, so the pointer is never null
// and nobody has to free it.
const char* web_error_name(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return "certificate common name is incorrect";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return "certificate expired";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
      return "client certificate contains errors";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return "certificate revoked";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return "certificate is invalid";
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return "server unreachable";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "timeout";
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
      return "connection aborted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "connection reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
      return "disconnected";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "cannot connect";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
      return "redirect failed";
    default:
      return "unexpected error";
  }
}

}  // namespace

// Decides in a fixed order: success, then an answer from the server, then the engine's error. For
// example, a failed load with HTTP 404 is shown, one with HTTP 0 and HOST_NAME_NOT_RESOLVED is
// not_shown, and one with HTTP 0 and OPERATION_CANCELED is quiet.
NavigationEnd classify_navigation_end(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status) {
  if (success) return NavigationEnd::shown;
  // ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess is false for a server's error answer
  // (a 4xx) as well, and for window.stop(): whenever the load did not end as expected. A page the
  // server answered with is shown, whatever its status.
  if (http_status > 0) return NavigationEnd::shown;
  // Reached only when no HTTP status is known, so the engine's own error has to tell a harmless
  // end from a real failure.
  switch (status) {
    // A newer navigation, a refused one or window.stop(): nothing went wrong.
    case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
    // The engine asks the user for the credentials itself and loads the page with them.
    case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED:
      return NavigationEnd::quiet;
    default:
      return NavigationEnd::not_shown;
  }
}

// Runs from on_controller, once view_ and controller_ are set and before the document scripts are
// added, so the handlers are in place for the first navigation. It runs again for each new
// controller after a browser restart; close_engine has emptied registrations_ by then, so no
// handler of the old engine stays beside the new ones.
void WebView::register_events() {
  register_navigation_events();
  register_app_channel();
  register_app_pages();
  register_process_events();
  register_input_events();
  register_notifications();
  register_downloads();
}

// One token variable serves all the events here: each add_ call overwrites it, so its
// EventRegistration must be made before the next add_ call.
void WebView::register_navigation_events() {
  EventRegistrationToken token{};

  // Builds the handler for both the main frame and the subframes; main_frame is fixed when the
  // handler is made, because the two events share one argument type.
  auto navigation_starting = [this](bool main_frame) {
    return [this, main_frame](auto*, ICoreWebView2NavigationStartingEventArgs* args) {
      LPWSTR uri = nullptr;
      args->get_Uri(&uri);
      const std::string url = take_string(uri);
      // The client may refuse a navigation of any frame; without a client it goes ahead. A refused
      // one returns before the block below, so navigation_ and navigation_url_ keep the values of
      // the previous navigation and no started event is sent.
      if (auto client = window_.client(); client && !client->on_navigation(url)) {
        args->put_Cancel(TRUE);
        return S_OK;
      }
      if (main_frame) {
        args->get_NavigationId(&navigation_);
        // Kept for NavigationCompleted, which reports a failed load under the address that was
        // asked for rather than under the view's Source.
        navigation_url_ = url;
        window_.dispatch_page_load(PageLoadEvent::started, url);
      }
      return S_OK;
    };
  };
  view_->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(navigation_starting(true)).Get(), &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_NavigationStarting, token);
  view_->add_FrameNavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>(navigation_starting(false)).Get(), &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_FrameNavigationStarting, token);

  // The engine raises ContentLoading after it has changed the source, so Source already names the
  // new document here. A navigation within the same document, such as a change of fragment, does
  // not raise it.
  view_->add_ContentLoading(
      callback<ICoreWebView2ContentLoadingEventHandler>([this](ICoreWebView2* sender,
                                                               ICoreWebView2ContentLoadingEventArgs*) {
        LPWSTR source = nullptr;
        sender->get_Source(&source);
        const std::string url = take_string(source);
        if (auto client = window_.client()) client->on_main_frame_committed(url);
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_ContentLoading, token);

  view_->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>(
          [this](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            // If the status cannot be read, UNKNOWN remains, which classify_navigation_end counts
            // as not_shown unless the load succeeded or has an HTTP status.
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            args->get_WebErrorStatus(&status);
            int http_status = 0;
            ComPtr<ICoreWebView2NavigationCompletedEventArgs2> args2;
            // The HTTP status exists only on the newer Args2 interface. On a runtime without it
            // http_status stays 0, and classify_navigation_end falls back on the web error alone.
            if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&args2))))
              args2->get_HttpStatusCode(&http_status);
            LPWSTR source = nullptr;
            sender->get_Source(&source);
            const std::string url = take_string(source);
            const NavigationEnd end = classify_navigation_end(success != FALSE, status, http_status);
            if (auto client = window_.client(); end == NavigationEnd::not_shown && client) {
              LoadError failure;
              // The view's Source stands in when no main-frame address has been recorded.
              failure.url = navigation_url_.empty() ? url : navigation_url_;
              failure.kind = load_error_kind(status);
              if (failure.kind == LoadError::Kind::tls) failure.certificate = certificate_problems(status);
              failure.detail = web_error_name(status);
              client->on_load_failed(window_, failure);
            }
            // Every load ends here, as it does in the other engine: what waits for the end of a
            // load hears of it whatever became of it.
            window_.dispatch_page_load(PageLoadEvent::finished, url);
            // The client hears in a fixed order: on_load_failed if the page is not shown, then the
            // finished event in every case, then on_page_drawn only for a shown page. A quiet end
            // therefore gives the finished event and nothing else.
            if (end != NavigationEnd::shown) return S_OK;
            if (auto client = window_.client()) client->on_page_drawn(window_);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_NavigationCompleted, token);

  view_->add_NewWindowRequested(callback<ICoreWebView2NewWindowRequestedEventHandler>(
                                    [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                      // No second window is ever opened: the program decides where the
                                      // address goes.
                                      args->put_Handled(TRUE);
                                      LPWSTR uri = nullptr;
                                      args->get_Uri(&uri);
                                      const std::string url = take_string(uri);
                                      // Without a client the address is dropped, since the request
                                      // has already been marked as handled.
                                      if (auto client = window_.client()) client->on_new_window(url);
                                      return S_OK;
                                    })
                                    .Get(),
                                &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_NewWindowRequested, token);

  view_->add_PermissionRequested(
      callback<ICoreWebView2PermissionRequestedEventHandler>([this](ICoreWebView2*,
                                                                    ICoreWebView2PermissionRequestedEventArgs*
                                                                        args) {
        // Zero is the engine's unknown permission, so a kind that cannot be read stays
        // Permission::other and is denied below.
        COREWEBVIEW2_PERMISSION_KIND kind{};
        args->get_PermissionKind(&kind);
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        const std::string origin = take_string(uri);
        Permission permission = Permission::other;
        // Only notifications, camera and microphone can reach the client. Camera and microphone
        // both become media, so the client cannot tell them apart; any other kind, geolocation for
        // instance, is denied without asking.
        if (kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS) permission = Permission::notifications;
        if (kind == COREWEBVIEW2_PERMISSION_KIND_CAMERA || kind == COREWEBVIEW2_PERMISSION_KIND_MICROPHONE)
          permission = Permission::media;
        ComPtr<ICoreWebView2Deferral> deferral;
        auto client = window_.client();
        // The deferral is tested last, so it is taken only when there is somebody to ask. It lets
        // this handler return while the engine keeps waiting for the answer.
        if (permission == Permission::other || !client || FAILED(args->GetDeferral(&deferral))) {
          args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
          return S_OK;
        }
        // Answered once, perhaps after a question to the user; a request dropped unanswered is
        // denied.
        struct Pending {
          // Held because put_State is called on the arguments after the handler has returned.
          ComPtr<ICoreWebView2PermissionRequestedEventArgs> args;
          ComPtr<ICoreWebView2Deferral> deferral;
          void answer(bool allow) {
            // An empty deferral means the request has been answered; a second answer, or the
            // destructor after a first one, changes nothing.
            if (!deferral) return;
            args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
            // The state must be set before Complete, which ends the engine's wait. The exchange
            // empties the member before the call, so an answer arriving during Complete finds the
            // request already settled.
            std::exchange(deferral, nullptr)->Complete();
          }
          // Runs when the last copy of the client's callback is gone; without it a forgotten
          // request would keep the page waiting.
          ~Pending() { answer(false); }
        };
        // Shared, so that all copies of the callback refer to one request and an answer through
        // any of them settles it for the rest.
        auto pending = std::make_shared<Pending>(args, deferral);
        client->on_permission({permission, origin, [pending](bool allow) { pending->answer(allow); }});
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_PermissionRequested, token);
}

void WebView::register_process_events() {
  EventRegistrationToken token{};
  view_->add_ProcessFailed(
      callback<ICoreWebView2ProcessFailedEventHandler>([this](ICoreWebView2*,
                                                              ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args->get_ProcessFailedKind(&kind);
        switch (kind) {
          case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The engine is made anew outside this handler, whose registration goes with the old one.
            (void)run_after(std::chrono::milliseconds(0), [self = std::weak_ptr(self_)] {
              // If the view is destroyed before the timer fires, the lock fails and nothing is
              // restarted.
              if (auto view = self.lock()) (*view)->browser_process_exited();
            });
            return S_OK;
          case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            // Goes on to the code below the switch, which works out why the page's process ended.
            break;
          case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            // A hang, not an end: the engine repeats this every few seconds while it lasts and
            // never says when it is over. The program decides whether to wait or reload.
            if (auto client = window_.client())
              client->on_responsiveness(window_, Responsiveness::unresponsive);
            return S_OK;
          // Only the page's own process leaves the view blank.
          default:
            return S_OK;
        }
        // Crashed is also the answer when the runtime has no Args2 or the reason cannot be read. A
        // reason that is read but is neither a crash nor lack of memory, such as an unexpected
        // exit, becomes other.
        ProcessEnd how = ProcessEnd::crashed;
        ComPtr<ICoreWebView2ProcessFailedEventArgs2> args2;
        COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
        if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&args2))) && SUCCEEDED(args2->get_Reason(&reason))) {
          if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY)
            how = ProcessEnd::out_of_memory;
          else if (reason != COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED)
            how = ProcessEnd::other;
        }
        if (auto client = window_.client()) client->on_process_ended(window_, how);
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(view_, &ICoreWebView2::remove_ProcessFailed, token);
}

void WebView::register_input_events() {
  EventRegistrationToken token{};
  controller_->add_AcceleratorKeyPressed(
      callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            args->get_KeyEventKind(&kind);
            auto client = window_.client();
            // Key releases and combinations with Alt, which arrive as system keys, go on to the
            // page, and so does every key while there is no client.
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || !client) return S_OK;
            UINT key = 0;
            args->get_VirtualKey(&key);
            // The high bit of GetKeyState says the key is down; the low bit is only its toggle
            // state, hence the mask.
            const bool control = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
            std::optional<Shortcut> shortcut;
            // Virtual key codes of letters equal their capital ASCII letters, whatever Shift does.
            // Shift is not tested, so Ctrl+Shift+R refreshes too; F5 works with or without Ctrl.
            if (key == VK_F5 || (control && key == 'R')) shortcut = Shortcut::refresh;
            if (control && key == 'W') shortcut = Shortcut::hide;
            if (control && key == 'Q') shortcut = Shortcut::quit;
            // The main row and the numeric keypad send different codes for plus, minus and zero,
            // so each zoom shortcut tests both.
            if (control && (key == VK_OEM_PLUS || key == VK_ADD)) shortcut = Shortcut::zoom_in;
            if (control && (key == VK_OEM_MINUS || key == VK_SUBTRACT)) shortcut = Shortcut::zoom_out;
            if (control && (key == '0' || key == VK_NUMPAD0)) shortcut = Shortcut::zoom_reset;
            // Ctrl+P stays the engine's own: WebView2 opens its print preview for it.
            if (!shortcut) return S_OK;
            // Keeps the engine from acting on the same key as well, for example with its own
            // reload on F5.
            args->put_Handled(TRUE);
            client->on_shortcut(*shortcut);
            return S_OK;
          })
          .Get(),
      &token);
  registrations_.emplace_back(controller_, &ICoreWebView2Controller::remove_AcceleratorKeyPressed, token);

  // Every change of the zoom, the engine's own (Ctrl and the mouse wheel) included, is the window's
  // to report.
  controller_->add_ZoomFactorChanged(
      callback<ICoreWebView2ZoomFactorChangedEventHandler>([this](ICoreWebView2Controller* sender,
                                                                  IUnknown*) {
        // Starts from the known zoom, so a failed read leaves it unchanged. on_controller applies
        // zoom_ to a new controller, which is how the zoom outlives a browser restart.
        double factor = zoom_;
        if (SUCCEEDED(sender->get_ZoomFactor(&factor))) zoom_ = factor;
        WindowEvent event;
        event.kind = WindowEvent::Kind::zoom_changed;
        // The event is given only its kind, so zoom_ has to be updated before this call for
        // listeners to find the new value.
        window_.dispatch(event);
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(controller_, &ICoreWebView2Controller::remove_ZoomFactorChanged, token);

  // Web notifications of pages whose permission was granted: the program shows them as its own.
}

void WebView::register_notifications() {
  EventRegistrationToken token{};
  ComPtr<ICoreWebView2_24> view24;
  // The notification event needs ICoreWebView2_24; on an older runtime no handler is added and
  // notifications stay with the engine.
  if (SUCCEEDED(view_.As(&view24))) {
    view24->add_NotificationReceived(
        callback<ICoreWebView2NotificationReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs* args) {
              ComPtr<ICoreWebView2Notification> notification;
              auto client = window_.client();
              // Returning before put_Handled leaves the notification to the engine's own display.
              if (!client || FAILED(args->get_Notification(&notification)) || !notification) return S_OK;
              args->put_Handled(TRUE);
              // Closed entries are removed here and not in their close handler, because erasing
              // one destroys the registration of that very handler while it runs.
              std::erase_if(notifications_, [](const auto& entry) { return entry.second.closed; });
              WebNotification shown;
              // Numbers go on across engine restarts, since close_engine clears the map but not
              // this counter: after 4 comes 5, even if the earlier entries are gone.
              shown.id = ++last_notification_;
              LPWSTR text = nullptr;
              if (SUCCEEDED(notification->get_Title(&text))) shown.title = take_string(text);
              if (SUCCEEDED(notification->get_Body(&text))) shown.body = take_string(text);
              if (SUCCEEDED(notification->get_Tag(&text))) shown.tag = take_string(text);
              EventRegistrationToken close_token{};
              notification->add_CloseRequested(
                  callback<ICoreWebView2NotificationCloseRequestedEventHandler>(
                      [this, id = shown.id](ICoreWebView2Notification*, IUnknown*) {
                        auto found = notifications_.find(id);
                        // A repeated close request, or one for an entry already removed, is
                        // ignored, so the client hears of each closing once.
                        if (found == notifications_.end() || found->second.closed) return S_OK;
                        found->second.closed = true;
                        // Tells the engine that the notification is gone, so that the page can get
                        // its close event.
                        found->second.notification->ReportClosed();
                        if (auto client = window_.client()) client->on_notification_closed(id);
                        return S_OK;
                      })
                      .Get(),
                  &close_token);
              // Stored before ReportShown and on_notification, so a close request that comes
              // during either call finds its entry. The entry keeps both the notification and its
              // close handler's registration alive.
              notifications_[shown.id] = {
                  notification,
                  EventRegistration(notification, &ICoreWebView2Notification::remove_CloseRequested,
                                    close_token)};
              notification->ReportShown();
              client->on_notification(shown);
              return S_OK;
            })
            .Get(),
        &token);
    // Registered through view24, because the matching remove_ method belongs to that interface;
    // inside the condition, since view24 is null when the query fails.
    registrations_.emplace_back(view24, &ICoreWebView2_24::remove_NotificationReceived, token);
  }
}

}  // namespace lumaro::shell::win
