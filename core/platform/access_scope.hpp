#pragma once
// Knows which folders a shell facility (local-file URLs, file reads) may serve. The scope
// only ever widens.
#include <filesystem>
#include <mutex>
#include <vector>

namespace djt {

class AccessScope {
 public:
  // Allows `dir` itself and, when recursive, everything below it. `dir` should be canonical.
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // True when `path` (made canonical here, so links are resolved) lies inside the scope.
  [[nodiscard]] bool allows(const std::filesystem::path& path) const;

  [[nodiscard]] std::vector<std::filesystem::path> directories() const;

 private:
  struct Entry {
    std::filesystem::path dir;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Whole-component containment: "/Music/DJ2" is not inside "/Music/DJ".
[[nodiscard]] bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace djt
