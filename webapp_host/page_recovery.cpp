#include "webapp_host/page_recovery.h"

#include <utility>

#include "base/log.h"
#include "webapp_host/main_window.h"

namespace lumaro {

PageRecovery::PageRecovery(shell::App& app, std::shared_ptr<BaseUrl> base_url)
    : app_(app),
      proxy_(app.proxy()),
      base_url_(std::move(base_url)),
      recovery_([](std::string_view line) { log_line(line); }) {}

void PageRecovery::on_page_load(shell::Window& window, shell::PageLoadEvent event, const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != kMainWindowLabel) return;
  if (event == shell::PageLoadEvent::started) {
    page_url_ = url;
    page_failed_ = false;
    page_loading_ = true;
    return;
  }
  page_loading_ = false;
  if (pending_retry_) carry_out(*std::exchange(pending_retry_, std::nullopt));
  // A load that failed reports its end too; only a page that really loaded ends a failure.
  if (page_failed_) return;
  recovery_.page_loaded(url);
  if (recovery_.episode() == 0) retry_episode_->store(0);
}

void PageRecovery::on_main_frame_committed(const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // The start of a load the page began itself may still name the page before it; the commit names
  // the page the view now shows, which a second crash's Try Again loads.
  page_url_ = url;
}

void PageRecovery::on_load_failed(shell::Window& window, const shell::LoadError& error) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != kMainWindowLabel) return;
  page_failed_ = true;
  const uint64_t before = recovery_.episode();
  carry_out(recovery_.load_failed(error, base_url_->get()));
  if (recovery_.episode() != before) start_retry_timer();
}

void PageRecovery::on_process_ended(shell::Window& window, shell::ProcessEnd how) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != kMainWindowLabel) return;
  auto shown = window.is_visible();
  carry_out(recovery_.web_process_terminated(how, page_url_, base_url_->get(), shown && *shown));
  follow_hang();
}

void PageRecovery::on_responsiveness(shell::Window& window, shell::Responsiveness state) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != kMainWindowLabel) return;
  auto shown = window.is_visible();
  carry_out(recovery_.web_process_responsiveness(state, shown && *shown));
  follow_hang();
}

void PageRecovery::on_network_changed(bool available) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  carry_out(recovery_.network_changed(available));
}

void PageRecovery::on_window_shown(shell::Window& window) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != kMainWindowLabel) return;
  carry_out(recovery_.window_shown());
  follow_hang();
}

void PageRecovery::shutdown() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  retry_episode_->store(0);
  timed_hang_->store(0);
}

bool PageRecovery::main_window_shown() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  shell::Window* window = app_.window(kMainWindowLabel);
  if (window == nullptr) return false;
  auto visible = window->is_visible();
  return visible && *visible;
}

void PageRecovery::carry_out(const Recovery::Step& step) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (step.what == Recovery::Step::Do::nothing) return;
  if (step.what == Recovery::Step::Do::retry && page_loading_) {
    pending_retry_ = step;
    return;
  }
  // On the loop's next turn: the engine is still inside the report of the failed load.
  (void)proxy_->post([step](shell::App& app) {
    shell::Window* window = app.window(kMainWindowLabel);
    if (window == nullptr) return;
    if (step.what == Recovery::Step::Do::reload) {
      (void)window->reload();
    } else {
      (void)window->navigate(step.url);
    }
  });
}

void PageRecovery::start_retry_timer() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  const uint64_t episode = recovery_.episode();
  retry_episode_->store(episode);
  // The timer holds only shared handles; it ends with the episode, or at shutdown.
  auto timer = [proxy = proxy_, current = retry_episode_, episode, weak = weak_from_this()] {
    for (int attempt = 0; current->load() == episode; ++attempt) {
      const std::chrono::seconds pause = retry_delay(attempt);
      if (!proxy->wait_for(pause)) return;
      if (current->load() != episode) return;
      (void)proxy->post([weak, episode, pause](shell::App&) {
        if (auto self = weak.lock())
          self->carry_out(self->recovery_.retry_due(episode, pause, self->main_window_shown()));
      });
    }
  };
  // Without the timer the page still comes back when the network does, or on Try Again.
  (void)proxy_->spawn("page-retry", std::move(timer));
}

void PageRecovery::follow_hang() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  const uint64_t hang = recovery_.hang();
  if (timed_hang_->exchange(hang) == hang || hang == 0) return;
  // No report need come when the hang reaches 30 s, nor when the reports stop: the timer looks.
  auto timer = [proxy = proxy_, current = timed_hang_, hang, weak = weak_from_this()] {
    while (current->load() == hang) {
      if (!proxy->wait_for(kHangCheckPeriod)) return;
      if (current->load() != hang) return;
      (void)proxy->post([weak, hang](shell::App&) {
        if (auto self = weak.lock()) {
          self->carry_out(self->recovery_.hang_due(hang, self->main_window_shown()));
          self->follow_hang();
        }
      });
    }
  };
  // Without the timer a hang still ends with its reports, and one that goes on is reloaded by the
  // next report after 30 s.
  (void)proxy_->spawn("page-hang", std::move(timer));
}

}  // namespace lumaro
