// Counting the presses of a double click from the presses themselves.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace lumaro::shell {

struct ClickPress {
  std::uint32_t time_ms = 0;  // the press's own time stamp, which wraps around
  double x = 0, y = 0;
};

// Tells the second press of a double click from a press that starts a new click: it comes within
// `interval_ms` of the last press and within `distance` pixels of it, as the toolkit counts. The
// press after a double click starts afresh, so that a third press is a single one again.
class DoubleClick {
 public:
  bool press(ClickPress press, std::uint32_t interval_ms, int distance) {
    const bool second = last_ && static_cast<std::uint32_t>(press.time_ms - last_->time_ms) < interval_ms &&
                        std::abs(press.x - last_->x) <= distance && std::abs(press.y - last_->y) <= distance;
    last_ = second ? std::nullopt : std::optional<ClickPress>(press);
    return second;
  }

 private:
  std::optional<ClickPress> last_;
};

}  // namespace lumaro::shell
