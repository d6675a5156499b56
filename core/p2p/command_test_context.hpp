#pragma once
// The peer-to-peer command handlers run as the program runs them, with the data folder in a
// temporary directory.
#include <boost/asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "p2p/commands.hpp"
#include "p2p/stop.hpp"
#include "platform/testing/command_harness.hpp"

namespace djt::p2p::testing {

class TestContext : public djt::testing::CommandHarness {
 public:
  explicit TestContext(const std::filesystem::path& data)
      : CommandHarness(Folders{data, data / "config", data / "cache", data}, kWorkerThreads, 2) {
    register_p2p_commands(*this);
  }
  ~TestContext() override {
    // As the program does on its way out: the node stops and goes before the runtime.
    stop_peer_node(p2p, std::chrono::seconds(1));
  }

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
  WorkersHeld hold_workers() { return WorkersHeld(runtime().workers()); }

  std::vector<Json> progress(const std::string& transfer_id) {
    std::vector<Json> out;
    for (auto& [name, payload] : events())
      if (name == "djt-transfer-progress" && payload["transferId"] == transfer_id) out.push_back(payload);
    return out;
  }

  // Transfer ids in the order their "completed" events came.
  std::vector<std::string> completed_order() {
    std::vector<std::string> out;
    for (auto& [name, payload] : events())
      if (name == "djt-transfer-progress" && payload["phase"] == "completed") out.push_back(payload["transferId"]);
    return out;
  }

 private:
  static constexpr unsigned kWorkerThreads = 2;
};

}  // namespace djt::p2p::testing
