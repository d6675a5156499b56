#pragma once
// The application's data, configuration and cache folders (XDG on Linux).
#include <filesystem>

#include "platform/expected.hpp"

namespace djt {

struct Folders {
  std::filesystem::path data;    // $XDG_DATA_HOME/com.djtarsel.desktop
  std::filesystem::path config;  // $XDG_CONFIG_HOME/com.djtarsel.desktop
  std::filesystem::path cache;   // $XDG_CACHE_HOME/com.djtarsel.desktop
  std::filesystem::path home;    // $HOME

  // Resolves the folders from the environment; nothing is created.
  [[nodiscard]] static Expected<Folders> from_environment();
};

}  // namespace djt
