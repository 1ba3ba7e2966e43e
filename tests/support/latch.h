// A one-use countdown for tests, like std::latch. libstdc++ 12 builds std::latch for Windows on its
// generic atomic wait, which can miss a wake-up and leave the waiter blocked for good; a mutex and
// a condition variable do not.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lumaro::testing {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ -= n;
    if (count_ <= 0) reached_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::ptrdiff_t count_;
};

}  // namespace lumaro::testing
