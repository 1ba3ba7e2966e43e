#include "base/threads.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace lumaro {

Result<std::thread> start_named_thread(const std::string& name, std::function<void()> work) {
  try {
    return std::thread([name, work = std::move(work)] {
      set_current_thread_name(name);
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
  std::thread thread = LUMARO_TRY(start_named_thread(name, [work = std::move(work), finished] {
    work();
    finished->store(true);
  }));
  threads_.push_back({std::move(thread), std::move(finished)});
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
  const std::thread::id self = std::this_thread::get_id();
  // Workers may still start others until they see the stop, so take turns until none is left. A
  // worker that ends its own group leaves its own entry behind: the owner joins it, so that no
  // worker is still running once the owner's stop_and_join has returned.
  for (;;) {
    std::vector<Entry> running;
    {
      std::lock_guard lock(mutex_);
      auto others =
          std::ranges::partition(threads_, [self](const Entry& e) { return e.thread.get_id() == self; });
      running.assign(std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
      threads_.erase(others.begin(), others.end());
    }
    if (running.empty()) return;
    for (Entry& entry : running) entry.thread.join();
  }
}

size_t Workers::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace lumaro
