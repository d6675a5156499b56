#pragma once
// Owns the managed state and the shared services for one run of the program.
#include <memory>

#include "library/path_policy.hpp"
#include "online/presence_state.hpp"
#include "p2p/p2p_state.hpp"
#include "platform/app_context.hpp"
#include "shell/command_table.hpp"

namespace djt::shell {

// Forwards to the desktop's window once it exists; until then (and in the modes without a
// window) there is no window and no tray icon.
class WindowSlot final : public WindowHost {
 public:
  // Set on the event-loop thread before any command runs.
  void set(WindowHost* target) { target_ = target; }
  [[nodiscard]] bool has_main_window() const override { return target_ && target_->has_main_window(); }
  [[nodiscard]] bool has_tray_icon() const override { return target_ && target_->has_tray_icon(); }
  Expected<void> set_badge(std::optional<std::uint32_t> count) override {
    return target_ ? target_->set_badge(count) : Expected<void>{};
  }
  Expected<void> set_tray_title(std::optional<std::string> title) override {
    return target_ ? target_->set_tray_title(std::move(title)) : Expected<void>{};
  }
  Expected<void> set_tray_tooltip(const std::string& tooltip) override {
    return target_ ? target_->set_tray_tooltip(tooltip) : Expected<void>{};
  }
  void request_quit() override { target_ ? target_->request_quit() : none_.request_quit(); }

 private:
  WindowHost* target_ = nullptr;
  NoWindow none_;
};

class Application {
 public:
  // `window` may be null: the modes without a window, or a window attached later.
  explicit Application(Folders folders, WindowHost* window = nullptr);

  // The desktop attaches its window once built.
  void attach_window(WindowHost* window) { window_slot_.set(window); }
  // Calls shutdown().
  ~Application();
  // This application is the whole process: its stop may end every HTTP request in flight.
  void owns_process() { owns_process_ = true; }

  // The orderly stop, once the mode's transport takes no more requests; called from the
  // thread that ran the mode, never from a worker. The presence loop makes no further cloud
  // call, HTTP requests in flight end, downloads are cancelled (each keeps its verified part
  // for a resume), the peer node sends every peer a QUIC close, the pools join and the tasks
  // left are destroyed, closing the stores they held. Past the stop budget the process ends
  // at once, saying so on standard error. Idempotent.
  void shutdown();

  AppContext& context() noexcept { return ctx_; }
  const CommandTable& commands() const noexcept { return table_; }
  EventEmitter& events() noexcept { return events_; }
  Runtime& runtime() noexcept { return *runtime_; }

 private:
  EventEmitter events_;
  AccessScope asset_scope_;
  AccessScope fs_scope_;
  WindowSlot window_slot_;
  library::PathPolicy paths_;
  p2p::P2pState p2p_;
  online::BackgroundPresenceState presence_;
  // After the state its pending tasks refer to, so that they are destroyed first.
  std::optional<Runtime> runtime_;
  bool stopped_ = false;
  bool owns_process_ = false;
  AppContext ctx_;
  CommandTable table_;
};

}  // namespace djt::shell
