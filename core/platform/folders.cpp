/*
 * Works out four paths from environment variables, falling back to the password database for home
 * and to subfolders of home for the rest.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "djt/settings.hpp"

namespace djt {
namespace {

std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  // XDG says relative values are invalid and must be ignored.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

Expected<Folders> Folders::from_environment() {
  std::filesystem::path home = env_path("HOME");
  if (home.empty()) {
    // A relative HOME also lands here, since env_path answers empty for it.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  if (home.empty()) return fail("unable to resolve the home directory");
  auto pick = [&](const char* var, const char* fallback) {
    auto base = env_path(var);
    // With XDG_CACHE_HOME unset and home /home/u, the cache is /home/u/.cache/ plus the bundle
    // identifier.
    return (base.empty() ? home / fallback : base) / settings::bundle_identifier;
  };
  Folders folders;
  folders.home = home;
  folders.data = pick("XDG_DATA_HOME", ".local/share");
  folders.config = pick("XDG_CONFIG_HOME", ".config");
  folders.cache = pick("XDG_CACHE_HOME", ".cache");
  return folders;
}

}  // namespace djt
