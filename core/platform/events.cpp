/*
 * Keeps a token-keyed table of callbacks under one mutex and calls them in order of attachment for
 * an emitted event.
 */
#include "platform/events.hpp"

#include <vector>

namespace djt {

int EventEmitter::attach(Listener listener) {
  std::lock_guard lock(mutex_);
  const int token = next_token_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void EventEmitter::detach(int token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

void EventEmitter::emit(std::string_view name, const Json& payload) const {
  // Copies are called after the lock is released, so a listener may itself attach, detach or emit.
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    targets.reserve(listeners_.size());
    for (const auto& [token, listener] : listeners_) targets.push_back(listener);
  }
  const std::string event_name(name);
  for (const auto& listener : targets) listener(event_name, payload);
}

}  // namespace djt
