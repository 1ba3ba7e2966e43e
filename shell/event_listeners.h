// The application's native event listeners (App::listen and App::emit), kept alike by every
// backend.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace lumaro::shell {

// Any thread may add a listener or emit. The handlers run on the emitting thread, outside the
// lock, so that a handler may itself listen or emit.
class EventListeners {
 public:
  App::ListenerId add(const std::string& event, std::function<void(const std::string&)> handler);
  void emit(const std::string& event, const std::string& payload_json);

 private:
  std::mutex mutex_;
  App::ListenerId next_id_ = 1;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> handlers_;
};

}  // namespace lumaro::shell
