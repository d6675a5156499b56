#pragma once
#include "platform/commands.hpp"

namespace djt::shell {

inline constexpr const char* runtime_platform = "linux-x86_64";
inline constexpr const char* resting_tooltip = "DJ Tarsels activo en segundo plano";

// get_runtime_platform, set_transfer_badge and set_autostart_enabled.
void register_shell_commands(HandlerRegistry& registry);

// The badge, tray title and tooltip for `count` finished downloads.
[[nodiscard]] Expected<void> set_transfer_badge(WindowHost& window, std::uint32_t count);

}  // namespace djt::shell
