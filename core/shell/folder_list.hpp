#pragma once
// Lists the sub-folders of one folder for the page's own folder chooser (modes without native
// dialogs): where the chooser starts (the home folder), the way up, and the folders to open.
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/expected.hpp"
#include "platform/json.hpp"

namespace djt::shell {

// A folder with more sub-folders than this lists the first ones in name order and says so.
inline constexpr std::size_t max_listed_folders = 5000;

// `requested` empty: the home folder. Answers {path, parent (null at the root), home,
// folders: [{name, path}] by name, truncated}. Hidden folders (a leading dot) are left out.
// A path that does not exist, is not absolute or is not a folder is an error, never created.
[[nodiscard]] Expected<Json> list_folders(const std::string& requested, const std::filesystem::path& home);

}  // namespace djt::shell
