#pragma once
// A real application context for driving the peer-to-peer command handlers in tests, with
// its data folder in a temporary directory.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "library/path_policy.hpp"
#include "online/presence_state.hpp"
#include "p2p/commands.hpp"
#include "p2p/p2p_state.hpp"
#include "p2p/stop.hpp"
#include "platform/app_context.hpp"
#include "platform/commands.hpp"
#include "platform/testing/run_task.hpp"

namespace djt::p2p::testing {

class TestContext : public HandlerRegistry {
 public:
  explicit TestContext(std::filesystem::path data)
      : runtime_(kWorkerThreads, 2), ctx_{runtime_, events_, Folders{data, data / "config", data / "cache", data}, asset_scope,
                             fs_scope, window_, paths, p2p, presence} {
    register_p2p_commands(*this);
    token_ = events_.attach([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_seen_.push_back({name, payload});
    });
  }
  ~TestContext() override {
    // As the program does on its way out: the node stops and goes before the runtime.
    stop_peer_node(p2p, std::chrono::seconds(1));
    runtime_.stop();
  }

  void sync(const std::string& name, SyncHandler) override { throw std::logic_error("unexpected sync " + name); }
  void async(const std::string& name, AsyncHandler handler) override { handlers_[name] = std::move(handler); }

  // Starts a handler; the future holds its result.
  std::future<CommandResult> start(const std::string& name, Json args) {
    return djt::testing::start_task(runtime_.workers(), handlers_.at(name)(ctx_, std::move(args)));
  }
  CommandResult call(const std::string& name, Json args) { return start(name, std::move(args)).get(); }

  // Occupies every worker thread while it lives: whatever is posted meanwhile waits, so that
  // several events can land before any handler sees one of them.
  class WorkersHeld {
   public:
    explicit WorkersHeld(boost::asio::io_context& workers) {
      auto open = gate_.get_future().share();
      for (unsigned i = 0; i < kWorkerThreads; ++i)
        boost::asio::post(workers, [open, held = held_] {
          ++*held;
          open.wait();
        });
      while (*held_ < static_cast<int>(kWorkerThreads)) std::this_thread::yield();
    }
    ~WorkersHeld() { gate_.set_value(); }
    WorkersHeld(const WorkersHeld&) = delete;
    WorkersHeld& operator=(const WorkersHeld&) = delete;

   private:
    std::promise<void> gate_;
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  };
  WorkersHeld hold_workers() { return WorkersHeld(runtime_.workers()); }

  std::vector<Json> progress(const std::string& transfer_id) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (auto& [name, payload] : events_seen_)
      if (name == "djt-transfer-progress" && payload["transferId"] == transfer_id) out.push_back(payload);
    return out;
  }

  // Transfer ids in the order their "completed" events came.
  std::vector<std::string> completed_order() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [name, payload] : events_seen_)
      if (name == "djt-transfer-progress" && payload["phase"] == "completed") out.push_back(payload["transferId"]);
    return out;
  }

  AccessScope asset_scope;
  AccessScope fs_scope;
  library::PathPolicy paths;
  P2pState p2p;
  online::BackgroundPresenceState presence;

 private:
  static constexpr unsigned kWorkerThreads = 2;
  Runtime runtime_;
  EventEmitter events_;
  NoWindow window_;
  AppContext ctx_;
  std::map<std::string, AsyncHandler> handlers_;
  int token_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_seen_;
};

}  // namespace djt::p2p::testing
