/*
 * Keeps a list of allowed paths and answers whether a requested path, once its links are followed,
 * falls under one of them. The allow calls append entries through add(), and resolve() asks
 * covers() about the canonical form. One mutex guards the list; covers() takes it itself, so
 * resolve() must not hold it when calling.
 */
#include "platform/access_scope.hpp"

#include <algorithm>

namespace djt {

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // trailing separator of the root
    // Running out of path components first means that the path is an ancestor of the root, not
    // inside it.
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

void AccessScope::add(const std::filesystem::path& path, Kind kind) {
  std::lock_guard lock(mutex_);
  // The same path may stand here under two kinds. The wider one wins in covers(), so a later,
  // narrower grant takes nothing away.
  for (const auto& entry : entries_)
    if (entry.path == path && entry.kind == kind) return;
  entries_.push_back({path, kind});
}

void AccessScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  add(dir, recursive ? Kind::tree : Kind::children);
}

void AccessScope::allow_file(const std::filesystem::path& file) { add(file, Kind::file); }

bool AccessScope::covers(const std::filesystem::path& canonical) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    switch (entry.kind) {
      case Kind::tree: return path_is_within(canonical, entry.path);
      case Kind::children: return canonical == entry.path || canonical.parent_path() == entry.path;
      case Kind::file: return canonical == entry.path;
    }
    return false;
  });
}

Expected<std::filesystem::path> AccessScope::resolve(const std::filesystem::path& path) const {
  auto forbidden = [&] { return fail("forbidden path: " + path.string()); };
  if (!path.is_absolute()) return forbidden();
  // This must look at the path as given, because canonical() would fold the dots away.
  for (const auto& part : path)
    if (part == "." || part == "..") return forbidden();
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !covers(canonical)) return forbidden();
  return canonical;
}

std::vector<std::filesystem::path> AccessScope::directories() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const auto& entry : entries_)
    if (entry.kind != Kind::file) out.push_back(entry.path);
  return out;
}

}  // namespace djt
