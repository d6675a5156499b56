/*
 * Derives the autostart entry's path from the config folder's parent and tests for that file; an
 * error counts as not enabled.
 */
#include "shell/login_item.hpp"

#include "djt/settings.hpp"

namespace djt::shell {

std::filesystem::path autostart_entry_path(const Folders& folders) {
  return folders.config.parent_path() / "autostart" / (std::string(settings::bundle_identifier) + ".desktop");
}

bool autostart_is_enabled(const Folders& folders) {
  std::error_code ec;
  return std::filesystem::exists(autostart_entry_path(folders), ec);
}

}  // namespace djt::shell
