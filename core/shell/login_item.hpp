#pragma once
// The login item: on this port an XDG autostart entry that runs the program with
// "--autostart"; the member's choice is kept in "autostart.preference".
#include <filesystem>

#include "platform/folders.hpp"

namespace djt::shell {

// $XDG_CONFIG_HOME/autostart/com.djtarsel.desktop.desktop
[[nodiscard]] std::filesystem::path autostart_entry_path(const Folders& folders);

// The login item counts as enabled exactly when the entry file exists.
[[nodiscard]] bool autostart_is_enabled(const Folders& folders);

}  // namespace djt::shell
