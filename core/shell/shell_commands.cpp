/*
 * Registers the page's commands for the platform name, the cloud settings, the transfer badge and
 * autostart, and carries out the badge update on the window. The handlers that change something
 * pass a helper's error back as their own and answer null on success.
 */
#include "shell/shell_commands.hpp"

#include <string>

#include "platform/cloud_settings.hpp"
#include "platform/login_item.hpp"

namespace djt::shell {

Expected<void> set_transfer_badge(WindowHost& window, std::uint32_t count) {
  if (!window.has_main_window()) return fail("main window not found");
  // A count of 0 clears the badge and the tray title and restores the resting tooltip; 3 shows 3
  // in all three places. The first failure ends the update, and steps already done stay.
  if (auto done = window.set_badge(count > 0 ? std::optional(count) : std::nullopt); !done) return done;
  // A desktop without a tray icon is no error: the badge alone is enough.
  if (!window.has_tray_icon()) return {};
  const auto text = std::to_string(count);
  if (auto done = window.set_tray_title(count > 0 ? std::optional(text) : std::nullopt); !done) return done;
  return window.set_tray_tooltip(count > 0 ? "DJ Tarsels activo · " + text + " descarga(s) terminada(s)"
                                           : std::string(resting_tooltip));
}

void register_shell_commands(HandlerRegistry& registry) {
  registry.sync("get_runtime_platform", [](AppContext&, const Json&) -> CommandResult { return Json(runtime_platform); });
  // The page asks before its first render, so it talks to the cloud this process names.
  registry.sync("get_cloud_settings", [](AppContext&, const Json&) -> CommandResult { return cloud_settings().to_json(); });
  registry.sync("set_transfer_badge", [](AppContext& ctx, const Json& args) -> CommandResult {
    auto done = set_transfer_badge(ctx.window, args.at("count").get<std::uint32_t>());
    if (!done) return std::move(done).take_error();
    return Json(nullptr);
  });
  registry.sync("set_autostart_enabled", [](AppContext& ctx, const Json& args) -> CommandResult {
    const auto program = login_item_program(ctx.folders, current_executable());
    auto done = set_autostart_enabled(ctx.folders, program, args.at("enabled").get<bool>());
    if (!done) return std::move(done).take_error();
    return Json(nullptr);
  });
}

}  // namespace djt::shell
