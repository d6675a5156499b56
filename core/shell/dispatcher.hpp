#pragma once
// Turns one bridge request into one answer: decodes the request, checks the arguments,
// runs sync handlers on the event-loop thread and async ones on the worker pool.
#include <atomic>
#include <functional>

#include "shell/command_table.hpp"
#include "shell/facilities.hpp"

namespace djt::shell {

class Dispatcher {
 public:
  using Reply = std::function<void(Json answer)>;
  using PostToLoop = std::function<void(std::function<void()>)>;

  // `facilities` null: requests for the shell's own operations are unknown commands.
  Dispatcher(AppContext& ctx, const CommandTable& table, PostToLoop post_to_loop, Facilities* facilities = nullptr);

  // `request` is the raw text of one message; `reply` is called exactly once, from any thread.
  // `session` names the page that sent it (see Facilities::end_session).
  void dispatch_text(std::string_view request, Reply reply, std::uintptr_t session = 0);
  void dispatch(const Json& request, Reply reply, std::uintptr_t session = 0);

  // Requests answered not yet.
  [[nodiscard]] std::size_t outstanding() const noexcept { return outstanding_.load(); }

 private:
  AppContext& ctx_;
  const CommandTable& table_;
  PostToLoop post_to_loop_;
  Facilities* facilities_;
  std::atomic<std::size_t> outstanding_{0};
};

[[nodiscard]] Json answer_ok(const Json& id, Json result);
[[nodiscard]] Json answer_error(const Json& id, std::string error);
[[nodiscard]] Json event_message(const std::string& name, const Json& payload);

}  // namespace djt::shell
