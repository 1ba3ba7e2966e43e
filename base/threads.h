// Named threads and the object that owns a group of them. Every worker thread of the application
// is started by a `Workers`, which can tell its threads to stop (waking those that wait) and joins
// them, so that no thread outlives what it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace lumaro {

// Starts `work` on a new thread named `name` (Linux keeps the first 15 characters, Windows all).
// Error: "spawn {name}: {cause}".
Result<std::thread> start_named_thread(const std::string& name, std::function<void()> work);

// Names the calling thread for debuggers and process listings; best effort.
void set_current_thread_name(const std::string& name);

class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops and joins whatever is still running.
  ~Workers();

  // Starts a named worker. Errors: "spawn {name}: {cause}", or "spawn {name}: shutting down" once
  // a stop was requested. Threads that have finished are joined here, so a long-running
  // application does not collect them.
  Status spawn(const std::string& name, std::function<void()> work);

  // Waits `duration`, or less when a stop is requested meanwhile. False once stopping: the caller
  // ends its work.
  bool wait_for(std::chrono::milliseconds duration);
  bool stopping() const { return stop_.load(); }
  // Stops when a stop is requested; its callbacks run then, on the requesting thread.
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // Wakes every waiting worker and refuses new ones; does not wait.
  void request_stop();
  // Requests a stop and joins every worker. Called from one of them, it joins all the others and
  // leaves that one to the owner's own stop_and_join (or destructor).
  void stop_and_join();

  // The number of workers started and not yet joined (finished ones included).
  size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_locked();

  std::atomic<bool> stop_{false};
  std::stop_source stop_source_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> threads_;
};

}  // namespace lumaro
