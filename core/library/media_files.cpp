/*
 * Classifies files and directories by name alone, without reading the disk. The path-level tests
 * first cut a path down to its last component, then hand that name to the matching name-level
 * test. Each name test folds ASCII case and looks for an exact match in a constant table, so table
 * entries must stay lower case.
 */
#include "library/media_files.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace djt::library {

namespace {

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/" the loop above leaves one slash, so the name comes out empty and is rejected below.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool media_file_name(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  // No supported extension is longer than four bytes, so a small buffer serves.
  constexpr std::size_t kLongest = 4;
  // This bound must precede the copy, since `lower` holds only four bytes.
  if (extension.empty() || extension.size() > kLongest) return false;
  char lower[kLongest];
  for (std::size_t i = 0; i < extension.size(); ++i) lower[i] = ascii_lower(extension[i]);
  const std::string_view candidate(lower, extension.size());
  if (!is_valid_utf8(candidate)) return false;
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), candidate) != kMediaExtensions.end();
}

bool audio_file(const std::filesystem::path& path) noexcept {
  const auto name = last_component(path.native());
  return name && media_file_name(*name);
}

bool ignored_inventory_directory(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Paths are compared as written, not resolved: "/m/" does not equal "/m".
  if (path == root) return false;
  const auto name = last_component(path.native());
  return name && ignored_inventory_name(*name);
}

bool ignored_inventory_name(std::string_view name) {
  // The longest table entry has 25 bytes, so the limit of 32 loses no match.
  if (name.size() > 32 || !is_valid_utf8(name)) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return std::find(kIgnoredInventoryDirectories.begin(), kIgnoredInventoryDirectories.end(), lower) !=
         kIgnoredInventoryDirectories.end();
}

}  // namespace djt::library
