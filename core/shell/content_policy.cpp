/*
 * Builds the web view's content security policy as one string out of the configured URLs. The
 * cloud and lookup URLs are first cut down to their origins, so paths and queries do not reach the
 * policy, and the directives are then joined in call order. An origin that cannot be derived
 * leaves only a gap of spaces in its source list.
 */
#include "shell/content_policy.hpp"

namespace djt::shell {

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  auto origin = std::string(url.substr(0, host_end));
  for (std::size_t i = 0; i < scheme_end; ++i) origin[i] = static_cast<char>(std::tolower(origin[i]));
  return origin;
}

std::string content_security_policy(std::string_view cloud_url, std::string_view lookup_url,
                                    std::string_view media_origin) {
  const auto cloud = url_origin(cloud_url);
  // The realtime socket lives on the same host: wss beside https, ws beside plain http.
  std::string cloud_socket;
  if (cloud.starts_with("https://")) cloud_socket = "wss://" + cloud.substr(8);
  else if (cloud.starts_with("http://")) cloud_socket = "ws://" + cloud.substr(7);
  const auto lookup = url_origin(lookup_url);
  const std::string asset = std::string(asset_scheme) + ": " + asset_scheme + "://localhost";
  std::string policy;
  auto directive = [&](std::string_view name, std::string sources) {
    if (!policy.empty()) policy += "; ";
    policy += std::string(name) + " " + sources;
  };
  directive("default-src", "'self'");
  directive("connect-src", "'self' " + cloud + " " + cloud_socket + " " + lookup);
  directive("img-src", "'self' " + asset + " blob: data: " + cloud);
  directive("media-src", "'self' " + asset + " blob:" + (media_origin.empty() ? "" : " " + std::string(media_origin)));
  directive("font-src", "'self' data:");
  directive("style-src", "'self' 'unsafe-inline'");
  directive("frame-src", "'none'");
  directive("object-src", "'none'");
  directive("base-uri", "'none'");
  return policy;
}

}  // namespace djt::shell
