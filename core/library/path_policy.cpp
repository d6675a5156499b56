/*
 * Guards the authorised folders and the download folder with two separate shared mutexes, so that
 * changing one does not block readers of the other. Readers get copies, which stay valid after a
 * later replacement. The free function root_contains works on its arguments alone and takes no
 * lock.
 */
#include "library/path_policy.hpp"

#include <algorithm>
#include <mutex>

namespace djt::library {

std::vector<std::filesystem::path> PathPolicy::authorized_roots() const {
  std::shared_lock lock(roots_mutex_);
  return roots_;
}

std::optional<std::filesystem::path> PathPolicy::download_root() const {
  std::shared_lock lock(download_mutex_);
  return download_root_;
}

bool PathPolicy::is_authorized_root(const std::filesystem::path& canonical_dir) const {
  std::shared_lock lock(roots_mutex_);
  return std::find(roots_.begin(), roots_.end(), canonical_dir) != roots_.end();
}

std::optional<std::filesystem::path> PathPolicy::root_containing(const std::filesystem::path& canonical_file) const {
  std::shared_lock lock(roots_mutex_);
  for (const auto& root : roots_) {
    if (root_contains(root, canonical_file)) return root;
  }
  return std::nullopt;
}

void PathPolicy::replace_authorized_roots(std::vector<std::filesystem::path> roots) {
  std::unique_lock lock(roots_mutex_);
  roots_.swap(roots);  // the old list is freed by the caller's frame, after the unlock
}

void PathPolicy::replace_download_root(std::optional<std::filesystem::path> root) {
  std::unique_lock lock(download_mutex_);
  download_root_.swap(root);
}

bool root_contains(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto p = path.begin();
  // Root /Music/DJ and path /Music/DJ2/b.mp3 agree on "/" and "Music", then differ at DJ and DJ2.
  // A path that ends before the root does is outside it.
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

}  // namespace djt::library
