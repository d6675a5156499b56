#pragma once
// The built interface, compiled into the program (generated at build time).
#include <span>
#include <string_view>

namespace djt::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;
  std::string_view data;
};

[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();
[[nodiscard]] const EmbeddedAsset* find_embedded_asset(std::string_view path);

}  // namespace djt::shell
