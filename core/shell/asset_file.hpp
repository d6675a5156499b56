#pragma once
// One member's file opened for a local-file URL, after the asset scope allowed it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/access_scope.hpp"
#include "platform/expected.hpp"

namespace djt::shell {

class OpenAsset {
 public:
  OpenAsset(int fd, std::uint64_t size) : fd_(fd), size(size) {}
  OpenAsset(OpenAsset&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size(other.size) {}
  OpenAsset& operator=(OpenAsset&&) = delete;
  ~OpenAsset();

  // Up to `n` bytes at `offset`; empty at the end of the file.
  [[nodiscard]] Expected<std::string> read(std::uint64_t offset, std::size_t n) const;

 private:
  int fd_;

 public:
  const std::uint64_t size;
};

// Opens `path` when the scope allows it and it is a regular file.
[[nodiscard]] Expected<OpenAsset> open_asset(const AccessScope& scope, const std::filesystem::path& path);

}  // namespace djt::shell
