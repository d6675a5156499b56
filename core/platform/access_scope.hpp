#pragma once
// Knows which folders and files a shell facility (local-file URLs, file reads, the folder
// watch) may serve. The scope only ever widens.
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/expected.hpp"

namespace djt {

class AccessScope {
 public:
  // Allows `dir` itself and, when recursive, everything below it (else its direct
  // children only). `dir` should be canonical.
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // Allows exactly one file (a file the member picked in a chooser). Canonical.
  void allow_file(const std::filesystem::path& file);

  // The canonical form of `path` when it lies inside the scope. Refused: a relative path,
  // a "." or ".." component, a missing file, and anything whose resolved form (links
  // followed) leaves the scope. Errors read "forbidden path: <path>".
  [[nodiscard]] Expected<std::filesystem::path> resolve(const std::filesystem::path& path) const;

  [[nodiscard]] bool allows(const std::filesystem::path& path) const { return resolve(path).ok(); }

  [[nodiscard]] std::vector<std::filesystem::path> directories() const;

 private:
  enum class Kind { tree, children, file };
  struct Entry {
    std::filesystem::path path;
    Kind kind;
  };
  [[nodiscard]] bool covers(const std::filesystem::path& canonical) const;
  void add(const std::filesystem::path& path, Kind kind);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Whole-component containment: "/Music/DJ2" is not inside "/Music/DJ".
[[nodiscard]] bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace djt
