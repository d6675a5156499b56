/*
 * Picks the cloud address and publishable key from the environment or the build's settings, and
 * checks both before use. The environment reader passes what it finds to cloud_settings_from(),
 * which fills the gaps and validates. cloud_settings() keeps the first result for the rest of the
 * process, so later changes to the environment have no effect.
 */
#include "platform/cloud_settings.hpp"

#include <cstdlib>

#include "djt/settings.hpp"

namespace djt {
namespace {

// Visible ASCII without the characters that end a directive, a source or a header value.
bool plain_text(const std::string& s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '\\') return false;
  return true;
}

const char* from_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so the build's value is used.
  return v && *v ? v : nullptr;
}

}  // namespace

Json CloudSettings::to_json() const { return Json{{"supabaseUrl", url}, {"publishableKey", publishable_key}}; }

Expected<CloudSettings> cloud_settings_from(const char* url, const char* publishable_key) {
  CloudSettings s{url ? url : settings::cloud_url, publishable_key ? publishable_key : settings::publishable_key};
  const bool web = s.url.starts_with("http://") || s.url.starts_with("https://");
  const auto host_start = s.url.find("://") + 3;
  if (!web || !plain_text(s.url, 2048) || host_start >= s.url.size() || s.url[host_start] == '/' ||
      s.url.find_first_of("?#", host_start) != std::string::npos)
    return fail("DJT_CLOUD_URL must be an http:// or https:// address without spaces, query or fragment");
  // The key has a larger limit than the address but must pass the same character check.
  if (!plain_text(s.publishable_key, 4096))
    return fail("DJT_CLOUD_PUBLISHABLE_KEY must be visible ASCII without spaces or quotes");
  return s;
}

Expected<CloudSettings> cloud_settings_from_environment() {
  return cloud_settings_from(from_env("DJT_CLOUD_URL"), from_env("DJT_CLOUD_PUBLISHABLE_KEY"));
}

const CloudSettings& cloud_settings() {
  // A value the start-up check refused never gets this far; the build settings always pass.
  static const CloudSettings settings = [] {
    auto s = cloud_settings_from_environment();
    return s ? *s : *cloud_settings_from(nullptr, nullptr);
  }();
  return settings;
}

}  // namespace djt
