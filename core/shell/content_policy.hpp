#pragma once
// The content security policy of the desktop web view, derived from the compiled-in cloud
// base URL and the recording lookup service.
#include <string>
#include <string_view>

namespace djt::shell {

inline constexpr const char* app_scheme = "djt";      // the embedded interface: djt://app/index.html
inline constexpr const char* asset_scheme = "asset";  // a member's files: asset://localhost/<path>

// "scheme://host[:port]" of a URL, empty when it has none.
[[nodiscard]] std::string url_origin(std::string_view url);

// `media_origin`: the desktop window's loopback media server, the one origin besides the page's
// own schemes that media may come from; empty when there is none.
[[nodiscard]] std::string content_security_policy(std::string_view cloud_url, std::string_view lookup_url,
                                                  std::string_view media_origin = {});

}  // namespace djt::shell
