#pragma once
// What the commands may ask of the desktop shell's window and tray icon. The desktop mode
// implements it; `serve` and `console` have no window.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.hpp"

namespace djt {

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  [[nodiscard]] virtual bool has_main_window() const = 0;
  [[nodiscard]] virtual bool has_tray_icon() const = 0;
  // nullopt removes the badge.
  virtual Expected<void> set_badge(std::optional<std::uint32_t> count) = 0;
  // nullopt removes the title.
  virtual Expected<void> set_tray_title(std::optional<std::string> title) = 0;
  virtual Expected<void> set_tray_tooltip(const std::string& tooltip) = 0;
  // Ends the process the way the application menu's quit item does.
  virtual void request_quit() = 0;
};

class NoWindow final : public WindowHost {
 public:
  [[nodiscard]] bool has_main_window() const override { return false; }
  [[nodiscard]] bool has_tray_icon() const override { return false; }
  Expected<void> set_badge(std::optional<std::uint32_t>) override { return {}; }
  Expected<void> set_tray_title(std::optional<std::string>) override { return {}; }
  Expected<void> set_tray_tooltip(const std::string&) override { return {}; }
  void request_quit() override;
};

}  // namespace djt
