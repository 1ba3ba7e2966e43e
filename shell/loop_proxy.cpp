/*
 * Carries tasks from any thread to the UI thread: post queues them and wakes the loop, run_pending
 * takes the whole queue and runs it. One mutex guards the queue and the loop's state, and is
 * released before tasks or wake-ups run. The order is attach, run_pending, close, join_workers.
 */
#include "shell/loop_proxy.h"

#include <utility>

namespace lumaro::shell {

void LoopProxy::attach(App& app, std::function<void()> wake) {
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    app_ = &app;
    wake_ = std::move(wake);
    ui_thread_ = std::this_thread::get_id();
    // Tasks posted before attach found wake_ empty, so their wake-up is made here.
    pending = !queue_.empty();
  }
  if (pending && wake_) wake_();
}

Status LoopProxy::post(std::function<void(App& app)> task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("post_to_ui", "event loop has ended");
    // One wake-up per batch: the loop drains everything queued until then.
    if (queue_.empty()) wake = wake_;
    queue_.push_back(std::move(task));
  }
  if (wake) wake();
  return ok();
}

bool LoopProxy::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  // app_ is null before attach and after close, so even the UI thread gets false then.
  return app_ != nullptr && std::this_thread::get_id() == ui_thread_;
}

Status LoopProxy::spawn(const std::string& name, std::function<void()> work) {
  return workers_.spawn(name, std::move(work));
}

bool LoopProxy::wait_for(std::chrono::milliseconds duration) { return workers_.wait_for(duration); }

void LoopProxy::run_pending() {
  std::deque<std::function<void(App&)>> batch;
  App* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || app_ == nullptr) return;
    // The swap leaves queue_ empty, so a task that posts during the batch triggers a fresh
    // wake-up.
    batch.swap(queue_);
    app = app_;
  }
  for (auto& task : batch) task(*app);
}

void LoopProxy::close() {
  std::deque<std::function<void(App&)>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    app_ = nullptr;
    wake_ = nullptr;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a task's captures may wake a waiting worker, which may post.
  dropped.clear();
  workers_.request_stop();
}

void LoopProxy::join_workers() { workers_.stop_and_join(); }

}  // namespace lumaro::shell
