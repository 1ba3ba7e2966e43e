// A single value handed from one thread to another, with a bounded wait on the receiving side.
// The receiver learns at once when the sending end is gone without a value (the task that held it
// was dropped, or the loop that would have run it has ended), instead of waiting out the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumaro {

enum class ReceiveError { timed_out, abandoned };

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool abandoned = false;
  };

  // The sending end proper; every copy of a Sender shares it, and the last copy to go marks the
  // channel abandoned unless a value was sent.
  struct End {
    explicit End(std::shared_ptr<State> s) : state(std::move(s)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    ~End() {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) return;
        state->abandoned = true;
      }
      state->ready.notify_all();
    }
    std::shared_ptr<State> state;
  };

 public:
  class Sender {
   public:
    // The first value sent is kept; later ones are ignored.
    void send(T value) const {
      {
        std::lock_guard lock(end_->state->mutex);
        if (end_->state->value) return;
        end_->state->value.emplace(std::move(value));
      }
      end_->state->ready.notify_all();
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<End> end) : end_(std::move(end)) {}
    std::shared_ptr<End> end_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // The sending end; call once and copy the result where needed. The channel counts as
  // abandoned when every copy is gone without a value.
  Sender sender() { return Sender(std::make_shared<End>(state_)); }

  // Receiving side: stops waiting for good, as if the sending end were gone (for example because
  // the loop that would deliver the answer has ended). A value already sent stays.
  void abandon() const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return;
      state_->abandoned = true;
    }
    state_->ready.notify_all();
  }

  // Waits at most `limit` for the value. May be called again; a value, once there, stays.
  std::expected<T, ReceiveError> receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, limit, [&] { return state_->value || state_->abandoned; })) {
      return std::unexpected(ReceiveError::timed_out);
    }
    if (!state_->value) return std::unexpected(ReceiveError::abandoned);
    return *state_->value;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumaro
