#pragma once
// Owns the managed state and the shared services for one run of the program.
#include <memory>

#include "online/presence_state.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/app_context.hpp"
#include "shell/command_table.hpp"

namespace djt::shell {

class Application {
 public:
  // `window` may be null: the modes without a window use NoWindow.
  explicit Application(Folders folders, WindowHost* window = nullptr);
  ~Application();

  AppContext& context() noexcept { return ctx_; }
  const CommandTable& commands() const noexcept { return table_; }
  EventEmitter& events() noexcept { return events_; }
  Runtime& runtime() noexcept { return runtime_; }

 private:
  Runtime runtime_;
  EventEmitter events_;
  AccessScope asset_scope_;
  AccessScope fs_scope_;
  NoWindow no_window_;
  p2p::P2pState p2p_;
  online::BackgroundPresenceState presence_;
  AppContext ctx_;
  CommandTable table_;
};

}  // namespace djt::shell
