#pragma once
// Knows which folders the member authorised and where downloads go.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace djt::library {

struct PathPolicy {
  mutable std::shared_mutex mutex;  // held only for the swap or the copy
  std::vector<std::filesystem::path> authorized_roots;
  std::optional<std::filesystem::path> download_root;
};

}  // namespace djt::library
