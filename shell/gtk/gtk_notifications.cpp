// Desktop notifications through libnotify: shown, replaced in place by key, their choices heard
// while they live, withdrawn.
#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/activation.h"

#include <libnotify/notify.h>

#include <algorithm>

namespace lumaro::shell::gtk {

namespace {

using ActionHandler = std::shared_ptr<std::function<void(const std::string&)>>;

void on_notification_action(NotifyNotification* notification, char* id, gpointer data) {
  // The server's activation token lets the window that the choice brings up take the focus.
  use_activation_token(notify_notification_get_activation_token(notification));
  // A copy: the handler may replace the notification's own.
  ActionHandler handler = *static_cast<ActionHandler*>(data);
  if (*handler) (*handler)(id != nullptr ? id : "");
}

// Notification texts are plain text, but a server that offers "body-markup" reads the body as
// markup: there it is escaped, so that "Q&A <Room 5>" shows as written and a page's text cannot
// add links or pictures.
std::string body_for_server(const std::string& body) {
  GList* caps = notify_get_server_caps();
  const bool markup = g_list_find_custom(caps, "body-markup", [](gconstpointer cap, gconstpointer wanted) {
                        return g_strcmp0(static_cast<const char*>(cap), static_cast<const char*>(wanted));
                      }) != nullptr;
  g_list_free_full(caps, g_free);
  if (!markup) return body;
  GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
  return escaped.get();
}

void add_action(NotifyNotification* notification, const char* id, const char* label,
                const ActionHandler& handler) {
  notify_notification_add_action(notification, id, label, &on_notification_action, new ActionHandler(handler),
                                 [](gpointer data) { delete static_cast<ActionHandler*>(data); });
}

}  // namespace

Status GtkShellApp::notify(Notification notification) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto live = notification.key.empty()
                  ? live_notifications_.end()
                  : std::ranges::find(live_notifications_, notification.key, &LiveNotification::key);
  GObjectPtr<NotifyNotification> shown;
  ActionHandler on_action;
  const std::string body = body_for_server(notification.body);
  if (live != live_notifications_.end()) {
    // The same notification object, shown again, keeps its id: the server replaces it in place.
    shown = live->shown;
    on_action = live->on_action;
    notify_notification_update(shown.get(), notification.title.c_str(), body.c_str(),
                               context_.identifier.c_str());
    notify_notification_clear_actions(shown.get());
    *on_action = std::move(notification.on_action);
  } else {
    shown = GObjectPtr<NotifyNotification>::adopt(
        notify_notification_new(notification.title.c_str(), body.c_str(), context_.identifier.c_str()));
    if (!shown) return fail("notify", "the notification could not be made");
    // The desktop entry names the application to servers that group or style by it.
    notify_notification_set_hint(shown.get(), "desktop-entry",
                                 g_variant_new_string(context_.identifier.c_str()));
    on_action = std::make_shared<std::function<void(const std::string&)>>(std::move(notification.on_action));
  }
  if (notification.clickable) add_action(shown.get(), "default", "Open", on_action);
  for (const Notification::Action& action : notification.actions)
    add_action(shown.get(), action.id.c_str(), action.label.c_str(), on_action);
  GErrorPtr error;
  if (!notify_notification_show(shown.get(), out(error))) return fail("notify", error_text(error));
  const bool answers = notification.clickable || !notification.actions.empty() || !notification.key.empty();
  if (live == live_notifications_.end() && answers) {
    // A choice is heard, and a key found, only while the notification lives: it is kept until the
    // server closes it.
    g_signal_connect(shown.get(), "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer data) {
                       auto& live = static_cast<GtkShellApp*>(data)->live_notifications_;
                       std::erase_if(live, [closed](const auto& n) { return n.shown.get() == closed; });
                     }),
                     this);
    live_notifications_.push_back({std::move(notification.key), std::move(shown), std::move(on_action)});
  }
  return ok();
}

Status GtkShellApp::withdraw_notification(std::string_view key) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto live = std::ranges::find(live_notifications_, key, &LiveNotification::key);
  if (key.empty() || live == live_notifications_.end()) return ok();
  GObjectPtr<NotifyNotification> shown = std::move(live->shown);
  g_signal_handlers_disconnect_by_data(shown.get(), this);
  live_notifications_.erase(live);
  GErrorPtr error;
  if (!notify_notification_close(shown.get(), out(error)))
    return fail("withdraw notification", error_text(error));
  return ok();
}

}  // namespace lumaro::shell::gtk
