#pragma once
// Runs a subsystem's command handlers as the program does: a real runtime and context, with
// the folders the test names, and a record of the events the handlers send. The test calls
// the subsystem's `register_*_commands(harness)`; arguments reach the handlers as given (the
// command table's argument rules are the shell's, tested there).
#include <boost/asio/io_context.hpp>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "library/path_policy.hpp"
#include "online/presence_state.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/app_context.hpp"
#include "platform/commands.hpp"
#include "platform/testing/run_task.hpp"

namespace djt::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class CommandHarness : public HandlerRegistry {
 public:
  explicit CommandHarness(Folders folders, unsigned worker_threads = 0, unsigned blocking_threads = 8)
      : runtime_(worker_threads, blocking_threads),
        ctx_{runtime_, events_, std::move(folders), asset_scope, fs_scope, window_, paths, p2p, presence} {
    listener_ = events_.attach([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_seen_.push_back({name, payload});
    });
  }
  ~CommandHarness() override {
    events_.detach(listener_);
    runtime_.stop();
  }
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  void sync(const std::string& name, SyncHandler handler) override { sync_[name] = std::move(handler); }
  void async(const std::string& name, AsyncHandler handler) override { async_[name] = std::move(handler); }

  // Starts a command; the future holds its result. Throws std::out_of_range for a command no
  // handler was registered for.
  std::future<CommandResult> start(const std::string& name, Json args) {
    if (const auto it = sync_.find(name); it != sync_.end()) {
      std::promise<CommandResult> done;
      done.set_value(it->second(ctx_, args));
      return done.get_future();
    }
    return start_task(runtime_.workers(), async_.at(name)(ctx_, std::move(args)));
  }
  CommandResult call(const std::string& name, Json args) { return start(name, std::move(args)).get(); }

  AppContext& context() { return ctx_; }
  Runtime& runtime() { return runtime_; }

  std::vector<RecordedEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_seen_, {});
  }
  // The events so far, left in place.
  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_seen_;
  }

  AccessScope asset_scope;
  AccessScope fs_scope;
  library::PathPolicy paths;
  p2p::P2pState p2p;
  online::BackgroundPresenceState presence;

 private:
  Runtime runtime_;
  EventEmitter events_;
  NoWindow window_;
  AppContext ctx_;
  std::map<std::string, SyncHandler> sync_;
  std::map<std::string, AsyncHandler> async_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<RecordedEvent> events_seen_;
};

}  // namespace djt::testing
