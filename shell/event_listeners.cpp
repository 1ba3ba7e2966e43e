#include "shell/event_listeners.h"

namespace lumaro::shell {

App::ListenerId EventListeners::add(const std::string& event,
                                    std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_[event].push_back(std::move(handler));
  return next_id_++;
}

void EventListeners::emit(const std::string& event, const std::string& payload_json) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(event);
    if (it == handlers_.end()) return;
    handlers = it->second;
  }
  for (const auto& handler : handlers) handler(payload_json);
}

}  // namespace lumaro::shell
