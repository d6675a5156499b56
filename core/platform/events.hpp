#pragma once
// Fans every event out to every attached transport; an event with no listener is dropped.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace djt {

class EventEmitter {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;

  // Returns a token for detach().
  [[nodiscard]] int attach(Listener listener);
  void detach(int token);
  void emit(std::string_view name, const Json& payload) const;

 private:
  mutable std::mutex mutex_;
  std::map<int, Listener> listeners_;
  int next_token_ = 1;
};

}  // namespace djt
