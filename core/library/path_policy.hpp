#pragma once
// Knows which folders the member authorised and where downloads go. Held in memory only;
// `p2p_configure_paths` replaces it as a whole. Each value has its own readers-writer lock,
// held only for a copy, a test or a swap (never across disk or network work).
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace djt::library {

class PathPolicy {
 public:
  // Canonical directories, in the order the interface listed them, no two equal.
  [[nodiscard]] std::vector<std::filesystem::path> authorized_roots() const;
  // The canonical download folder, absent until configured.
  [[nodiscard]] std::optional<std::filesystem::path> download_root() const;

  // Root test for scans: `canonical_dir` equals one of the roots as a whole path (a
  // subfolder of a root is not a scan root).
  [[nodiscard]] bool is_authorized_root(const std::filesystem::path& canonical_dir) const;
  // Containment test for files: the first root (in list order) that contains
  // `canonical_file` by whole components; /Music/DJ contains /Music/DJ/a.mp3, not
  // /Music/DJ2/a.mp3.
  [[nodiscard]] std::optional<std::filesystem::path> root_containing(const std::filesystem::path& canonical_file) const;

  // Writers: the caller has canonicalised (and created) the paths beforehand.
  void replace_authorized_roots(std::vector<std::filesystem::path> roots);
  void replace_download_root(std::optional<std::filesystem::path> root);

 private:
  mutable std::shared_mutex roots_mutex_;
  std::vector<std::filesystem::path> roots_;
  mutable std::shared_mutex download_mutex_;
  std::optional<std::filesystem::path> download_root_;
};

// Containment by whole path components, on canonical paths.
[[nodiscard]] bool root_contains(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace djt::library
