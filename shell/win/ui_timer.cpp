#include "shell/win/ui_timer.h"

#include <windows.h>

#include <map>
#include <utility>

#include "shell/win/com.h"

namespace lumaro::shell::win {
namespace {

// The tasks of the timers that have not fired yet, by timer id; touched on the UI thread only.
std::map<UINT_PTR, std::function<void()>>& waiting() {
  static std::map<UINT_PTR, std::function<void()>> tasks;
  return tasks;
}

void CALLBACK fire(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  auto node = waiting().extract(id);
  // Taken out before it runs: the task may start timers of its own, which may get this id again.
  if (!node.empty() && node.mapped()) node.mapped()();
}

}  // namespace

Status run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  const UINT_PTR id = ::SetTimer(nullptr, 0, static_cast<UINT>(std::max<int64_t>(0, delay.count())), &fire);
  if (id == 0) return fail_last("SetTimer");
  waiting()[id] = std::move(task);
  return ok();
}

}  // namespace lumaro::shell::win
