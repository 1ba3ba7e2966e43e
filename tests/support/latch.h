// A one-way countdown for tests, with std::latch's count_down and wait. std::latch is not used:
// its wait, built on atomic waits, can miss the wake-up on platforms without a futex (GCC 12's
// library on mingw-w64), which hangs a test under Windows now and then.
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
