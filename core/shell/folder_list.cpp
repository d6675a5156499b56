/*
 * Turns a folder request into one JSON answer for a chooser. The path is settled first (default,
 * absolute, canonical, a folder), and a refusal there ends the call before any entry is read.
 * Visible sub-folders are then collected, sorted without regard to case and cut to the limit.
 */
#include "shell/folder_list.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace djt::shell {
namespace fs = std::filesystem;

namespace {

std::string folded(const std::string& name) {
  std::string out = name;
  // The unsigned char parameter matters: passing a negative char to tolower is undefined, and
  // UTF-8 names can hold such bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

Expected<Json> list_folders(const std::string& requested, const fs::path& home) {
  const fs::path wanted = requested.empty() ? home : fs::path(requested);
  if (!wanted.is_absolute()) return fail("plugin:dialog|list_folders: path must be absolute");
  std::error_code ec;
  const fs::path folder = fs::canonical(wanted, ec);
  if (ec) return fail("plugin:dialog|list_folders: no such folder");
  if (!fs::is_directory(folder, ec)) return fail("plugin:dialog|list_folders: not a folder");

  std::vector<std::pair<std::string, std::string>> found;  // folded name, name
  bool truncated = false;
  // With skip_permission_denied, a folder that denies reading gives an empty list here, not an
  // error.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail("plugin:dialog|list_folders: folder cannot be read");
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;  // follows links to folders
    // Bound what one listing holds, whatever the folder contains.
    if (found.size() >= 4 * max_listed_folders) {
      truncated = true;
      break;
    }
    found.emplace_back(folded(name), name);
  }
  std::sort(found.begin(), found.end());
  // Cutting after the sort keeps the first names: of 12000 folders, the 5000 lowest stay.
  if (found.size() > max_listed_folders) {
    found.resize(max_listed_folders);
    truncated = true;
  }
  Json folders = Json::array();
  for (const auto& [key, name] : found) folders.push_back({{"name", name}, {"path", (folder / name).string()}});
  // At the root, parent_path gives the root again, so null marks the end of the way up.
  const bool at_root = folder == folder.root_path();
  return Json{{"path", folder.string()},
              {"parent", at_root ? Json(nullptr) : Json(folder.parent_path().string())},
              {"home", home.string()},
              {"folders", std::move(folders)},
              {"truncated", truncated}};
}

}  // namespace djt::shell
