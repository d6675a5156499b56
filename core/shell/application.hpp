#pragma once
// Owns the managed state and the shared services for one run of the program.
#include <memory>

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
  WindowSlot window_slot_;
  p2p::P2pState p2p_;
  online::BackgroundPresenceState presence_;
  AppContext ctx_;
  CommandTable table_;
};

}  // namespace djt::shell
