#include "base/threads.h"

#include <pthread.h>

#include <system_error>

namespace lumaro {

Result<std::thread> start_named_thread(const std::string& name, std::function<void()> work) {
  try {
    return std::thread([name, work = std::move(work)] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      work();
    });
  } catch (const std::system_error& error) {
    return fail("spawn " + name, error.code().message());
  }
}

Workers::~Workers() { stop_and_join(); }

Status Workers::spawn(const std::string& name, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stop_) return fail("spawn " + name, "shutting down");
  reap_finished_locked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = start_named_thread(name, [work = std::move(work), finished] {
    work();
    finished->store(true);
  });
  if (!thread) return std::unexpected(thread.error());
  threads_.push_back({std::move(*thread), std::move(finished)});
  return ok();
}

void Workers::reap_finished_locked() {
  std::erase_if(threads_, [](Entry& entry) {
    if (!entry.finished->load()) return false;
    entry.thread.join();  // returns at once: the work is done
    return true;
  });
}

bool Workers::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return stop_.load(); });
  return !stop_;
}

void Workers::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  stop_source_.request_stop();
}

void Workers::stop_and_join() {
  request_stop();
  // Workers may still start others until they see the stop, so take turns until none is left.
  for (;;) {
    std::vector<Entry> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (Entry& entry : running) {
      if (entry.thread.get_id() == std::this_thread::get_id()) {
        entry.thread.detach();  // a worker asked to end the group it belongs to: it ends right after
        continue;
      }
      entry.thread.join();
    }
  }
}

size_t Workers::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace lumaro
