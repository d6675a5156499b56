#pragma once
// Where the community's cloud is: the build settings, overridden at run time by
// DJT_CLOUD_URL and DJT_CLOUD_PUBLISHABLE_KEY, so the page, the presence service, the update
// check and the content security policy always name the same cloud.
#include <string>

#include "platform/expected.hpp"
#include "platform/json.hpp"

namespace djt {

struct CloudSettings {
  std::string url;              // base URL, exactly as given (compared byte for byte)
  std::string publishable_key;  // public by design

  // {"supabaseUrl": ..., "publishableKey": ...}, the answer of `get_cloud_settings`.
  [[nodiscard]] Json to_json() const;
};

// Checks a pair of values (null: the build setting). Refuses what is not an http(s) address
// or would change the meaning of the content security policy it is written into.
[[nodiscard]] Expected<CloudSettings> cloud_settings_from(const char* url, const char* publishable_key);

// The process's settings, read from the environment once. The program checks them at start
// (`cloud_settings_from_environment`) before anything reads them here.
[[nodiscard]] Expected<CloudSettings> cloud_settings_from_environment();
[[nodiscard]] const CloudSettings& cloud_settings();

}  // namespace djt
