#pragma once
// The login item: on this port an XDG autostart entry that runs the program with
// "--autostart"; the member's choice is kept in "autostart.preference". The macOS launch
// agent text is kept here as plain logic so that it is tested on every platform.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/folders.hpp"

namespace djt {

inline constexpr const char* autostart_argument = "--autostart";

// "&", "<", ">", '"', "'" escaped in that order.
[[nodiscard]] std::string xml_escape(std::string_view text);

// The launch agent property list (seven lines, no final line feed).
[[nodiscard]] std::string launch_agent_plist(const std::filesystem::path& executable);

// ~/Library/LaunchAgents/com.djtarsel.desktop.plist
[[nodiscard]] std::filesystem::path macos_launch_agent_path(const std::filesystem::path& home);

// One argument of a desktop entry's Exec key: quoted, with the field code and string
// escapes applied, so that any path launches the same file.
[[nodiscard]] std::string desktop_entry_exec_argument(std::string_view argument);

// The XDG autostart entry that starts `executable` hidden.
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& executable);

// $XDG_CONFIG_HOME/autostart/com.djtarsel.desktop.desktop
[[nodiscard]] std::filesystem::path autostart_entry_path(const Folders& folders);

// The login item counts as enabled exactly when the entry file exists.
[[nodiscard]] bool autostart_is_enabled(const Folders& folders);

// Writes (replacing) or deletes the entry; a missing entry is already disabled.
[[nodiscard]] Expected<void> apply_autostart(const Folders& folders, const std::filesystem::path& executable,
                                             bool enabled);

// "autostart.preference" in the configuration folder, which is created when missing.
[[nodiscard]] Expected<std::filesystem::path> autostart_preference_path(const Folders& folders);

// The command: apply, then remember the choice. The preference keeps its old value when
// applying fails.
[[nodiscard]] Expected<void> set_autostart_enabled(const Folders& folders, const std::filesystem::path& executable,
                                                   bool enabled);

// At every start: unless the member turned the item off, (re)install it for the current
// executable and remember "enabled". Failures are silent.
void apply_autostart_default(const Folders& folders, const std::filesystem::path& executable);

// The running program's own file (/proc/self/exe).
[[nodiscard]] std::filesystem::path current_executable();

// What the login item starts. A program running from an installed version folder
// ("<data>/app/<version>/bin/dj-tarsel") names the launcher "~/.local/bin/dj-tarsel" (or,
// without it, "<data>/app/current/bin/dj-tarsel"), so the item survives updates; any other
// program names itself.
[[nodiscard]] std::filesystem::path login_item_program(const Folders& folders, const std::filesystem::path& executable);

}  // namespace djt
