#include "platform/access_scope.hpp"

#include <algorithm>

namespace djt {

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void AccessScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.dir == dir) {
      entry.recursive = entry.recursive || recursive;
      return;
    }
  }
  entries_.push_back({dir, recursive});
}

bool AccessScope::allows(const std::filesystem::path& path) const {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return false;
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    if (entry.recursive) return path_is_within(canonical, entry.dir);
    return canonical.parent_path() == entry.dir || canonical == entry.dir;
  });
}

std::vector<std::filesystem::path> AccessScope::directories() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const auto& entry : entries_) out.push_back(entry.dir);
  return out;
}

}  // namespace djt
