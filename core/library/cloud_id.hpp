#pragma once
// The form of cloud ids that name local files and database keys (members, folders, tracks).
#include <string_view>

namespace djt::library {

// 1 to 64 bytes, each an ASCII letter, digit or "-".
[[nodiscard]] constexpr bool is_cloud_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace djt::library
