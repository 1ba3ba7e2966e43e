// Work for the UI thread later: a one-shot thread timer, which the message loop's
// DispatchMessageW runs (so a modal loop, such as a message box's, runs it too). UI thread only.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"

namespace lumaro::shell::win {

// Runs `task` once after `delay` on this thread. The task holds what it needs itself (weakly, for
// objects that may go first): nothing cancels it. Error: "SetTimer: {cause}".
Status run_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace lumaro::shell::win
