#include "webapp_host/page_notifications.h"

#include <algorithm>
#include <ranges>
#include <utility>

#include "webapp_host/main_window.h"

namespace lumaro {

PageNotifications::PageNotifications(shell::App& app, std::shared_ptr<WindowBehaviour> window)
    : app_(app), proxy_(app.proxy()), window_(std::move(window)) {}

void PageNotifications::on_notification(const shell::WebNotification& notification) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // Notifications with one tag share a key, so that the newer one takes the older's place.
  std::string key =
      notification.tag.empty() ? "web-id:" + std::to_string(notification.id) : "web-tag:" + notification.tag;
  // The newer one of a tag replaces the older on the desktop even when the engine never closes the
  // older (WebView2 does not): left holding the key, the older would keep the newer's balloon up
  // after the page closed the newer.
  std::erase_if(keys_, [&](const auto& entry) { return entry.second == key; });
  keys_[notification.id] = key;
  shell::Notification shown{notification.title, notification.body};
  shown.key = std::move(key);
  shown.clickable = true;
  shown.on_action = [weak = weak_from_this(), id = notification.id](const std::string& action) {
    auto self = weak.lock();
    if (self && action == shell::Notification::kDefaultAction) self->on_clicked(id);
  };
  (void)app_.notify(std::move(shown));
}

void PageNotifications::on_notification_closed(uint64_t id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto found = keys_.find(id);
  if (found == keys_.end()) return;
  std::string key = std::move(found->second);
  keys_.erase(found);
  // The engine closes a notification just before it shows the newer one with the same tag; that
  // one takes its place on the desktop instead. So the key is withdrawn on the loop's next turn,
  // and only if no notification shown meanwhile holds it.
  (void)proxy_->post([weak = weak_from_this(), key = std::move(key)](shell::App& app) {
    auto self = weak.lock();
    if (!self || std::ranges::find(self->keys_ | std::views::values, key) !=
                     std::ranges::end(self->keys_ | std::views::values))
      return;
    (void)app.withdraw_notification(key);
  });
}

void PageNotifications::on_clicked(uint64_t id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  window_->show_main_window(app_);
  if (shell::Window* window = app_.window(kMainWindowLabel)) (void)window->click_web_notification(id);
}

}  // namespace lumaro
