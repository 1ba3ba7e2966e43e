#include "shell/loop_proxy.h"

#include <utility>

namespace lumaro::shell {

void LoopProxy::attach(App& app, std::function<void()> wake) {
  // The proxy is made with the application, before any worker can reach it; the thread that
  // attaches it is the one that runs the loop.
  LUMARO_BIND_TO_UI(ui_sequence_);
  bool pending = false;
  {
    std::lock_guard lock(mutex_);
    app_ = &app;
    wake_ = std::move(wake);
    ui_thread_ = std::this_thread::get_id();
    pending = !queue_.empty();
    wake_asked_ = pending;
  }
  if (pending && wake_) wake_();
}

Status LoopProxy::post(std::function<void(App& app)> task) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("post", "event loop has ended");
    // One wake-up at a time: the loop runs everything queued until it answers.
    if (!wake_asked_) {
      wake_asked_ = true;
      wake = wake_;
    }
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
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // One task at a time off the queue, never a batch taken out of it: a task that opens a modal
  // box turns a loop of its own, and the tasks queued behind it must still run from there. So
  // while others wait behind the task about to run, a wake-up is outstanding, which that nested
  // loop answers by coming back here. Tasks queued meanwhile wait for the next turn, so that a
  // task that posts itself again cannot keep the loop from everything else.
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    wake_asked_ = false;  // this call is the answer
    count = queue_.size();
  }
  for (; count > 0; --count) {
    std::function<void(App&)> task;
    App* app = nullptr;
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || app_ == nullptr || queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      app = app_;
      if (!queue_.empty() && !wake_asked_) {
        wake_asked_ = true;
        wake = wake_;
      }
    }
    if (wake) wake();
    task(*app);
  }
}

void LoopProxy::close() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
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
