#pragma once
// Runs this subsystem's registered command handlers as the bridge does (arguments checked
// first), with the data folder in a temporary tree, and records the events they send.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "library/test_tree.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/testing/run_task.hpp"
#include "shell/application.hpp"

namespace djt::library::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class LibraryHarness {
 public:
  LibraryHarness() : app_(folders(data_.root())) {
    listener_ = app_.events().attach([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
  }
  ~LibraryHarness() { app_.events().detach(listener_); }

  std::filesystem::path data() const { return data_.root() / "data"; }
  const std::filesystem::path& root() const { return data_.root(); }
  AppContext& context() { return app_.context(); }

  CommandResult call(const std::string& name, Json args) {
    const auto* entry = app_.commands().find(name);
    if (!entry) return fail("unknown command " + name);
    if (auto checked = shell::check_arguments(*entry->spec, args); !checked) return std::move(checked).take_error();
    if (entry->spec->kind == shell::CommandKind::sync) return entry->sync_handler(app_.context(), args);
    return djt::testing::run_task(app_.runtime().workers(), entry->async_handler(app_.context(), std::move(args)));
  }

  // Configures the authorised roots (canonical paths, as the path command stores them).
  void authorize(std::vector<std::filesystem::path> roots) {
    for (auto& root : roots) root = std::filesystem::canonical(root);
    app_.context().paths.replace_authorized_roots(std::move(roots));
  }

  std::vector<RecordedEvent> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  static Folders folders(const std::filesystem::path& root) {
    Folders f;
    f.home = root / "home";
    f.data = root / "data";
    f.config = root / "config";
    f.cache = root / "cache";
    return f;
  }

  TempTree data_;
  shell::Application app_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace djt::library::testing
