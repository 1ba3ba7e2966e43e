// The AppProxy a backend hands to worker threads: a queue of tasks for the UI thread that the
// backend's event loop drains, and the group of worker threads the application owns. Plain C++;
// the backend supplies only the way to wake its loop. Its UI-only methods (attach, run_pending,
// close) assert the thread that attached it (shell/sequence_checker.h).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"

namespace lumaro::shell {

class LoopProxy final : public AppProxy {
 public:
  LoopProxy() = default;
  LoopProxy(const LoopProxy&) = delete;
  LoopProxy& operator=(const LoopProxy&) = delete;

  // On the UI thread, before the loop runs: the application the tasks receive, and how to ask the
  // loop to call run_pending soon. `wake` may be called from any thread, with no lock held. The
  // calling thread is the UI thread from now on.
  void attach(App& app, std::function<void()> wake);

  Status post(std::function<void(App& app)> task) override;
  bool on_ui_thread() const override;
  Status spawn(const std::string& name, std::function<void()> work) override;
  bool wait_for(std::chrono::milliseconds duration) override;
  std::stop_token stop_token() const override { return workers_.stop_token(); }

  // UI thread: runs the tasks queued so far, one at a time, also from a loop nested in one of them
  // (a modal box); those they queue run on the loop's next turn.
  void run_pending();

  // UI thread, once the loop has ended: later posts fail, the queued tasks are destroyed unrun,
  // and the workers are told to stop.
  void close();
  // Joins every worker. Call after close(), never from a worker.
  void join_workers();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void(App&)>> queue_;
  bool closed_ = false;
  // A wake-up was asked for that has not reached run_pending yet.
  bool wake_asked_ = false;
  App* app_ = nullptr;
  std::function<void()> wake_;
  std::thread::id ui_thread_;
  Workers workers_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro::shell
