/*
 * Keeps the async handlers a registration function passes in and runs one by name against a
 * context built from its own members. Registration has to come before call(), which hands the
 * handler's awaitable to run(); a test can also give run() an awaitable that was never registered.
 */
#pragma once
// A real application context for driving library command handlers in tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <map>
#include <stdexcept>

#include "library/path_policy.hpp"
#include "online/presence_state.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/app_context.hpp"
#include "platform/commands.hpp"
#include "platform/testing/run_task.hpp"

namespace djt::library::testing {

class TestContext : public HandlerRegistry {
 public:
  TestContext() : runtime_(1, 2), ctx_{runtime_, events_, Folders{}, asset_scope, fs_scope, window_, paths, p2p, presence} {}

  void sync(const std::string&, SyncHandler) override {}  // the library's sync commands are tested directly
  // A second registration under the same name replaces the first.
  void async(const std::string& name, AsyncHandler handler) override { handlers_[name] = std::move(handler); }

  // Runs a registered handler to completion.
  CommandResult call(const std::string& name, Json args) {
    auto it = handlers_.find(name);
    // An unregistered name throws here rather than being inserted as an empty handler, as
    // operator[] would do.
    if (it == handlers_.end()) throw std::logic_error("not registered: " + name);
    return run(it->second(ctx_, std::move(args)));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return djt::testing::run_task(runtime_.workers(), std::move(work));
  }

  Runtime& runtime() { return runtime_; }
  EventEmitter& events() { return events_; }

  AccessScope asset_scope;
  AccessScope fs_scope;
  PathPolicy paths;
  p2p::P2pState p2p;
  online::BackgroundPresenceState presence;

 private:
  Runtime runtime_;
  EventEmitter events_;
  NoWindow window_;
  // Members are built in declaration order, so this stays below the ones its initialiser names.
  AppContext ctx_;
  std::map<std::string, AsyncHandler> handlers_;

};

}  // namespace djt::library::testing
