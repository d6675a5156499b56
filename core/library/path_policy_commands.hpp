#pragma once
// The commands over the path policy: configure the authorised folders and the download
// folder, check a file for playback, count the media files of a candidate music folder.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/path_policy.hpp"
#include "platform/access_scope.hpp"
#include "platform/commands.hpp"
#include "platform/expected.hpp"

namespace djt::library {

// Replaces the roots with the canonical existing directories among `roots` (others are left
// out silently), widening both shell scopes to each; then sets or clears the download folder,
// creating it when missing. Disk work runs on `blocking`, before any write lock.
boost::asio::awaitable<Expected<void>> configure_paths(boost::asio::thread_pool& blocking, PathPolicy& policy,
                                                       AccessScope& fs_scope, AccessScope& asset_scope,
                                                       std::vector<std::string> roots,
                                                       std::optional<std::string> download_root);

// The canonical path of a playable media file inside an authorised folder, as text, or the
// member-facing reason why it is not.
boost::asio::awaitable<Expected<std::string>> validate_audio_path(boost::asio::thread_pool& blocking,
                                                                  const PathPolicy& policy, std::string path);

// Media files below `root`: exact up to kMusicFolderMinimum - 1, then kMusicFolderMinimum.
inline constexpr std::uint64_t kMusicFolderMinimum = 1001;
boost::asio::awaitable<Expected<std::uint64_t>> count_media_files(boost::asio::thread_pool& blocking, std::string root);

void register_path_commands(HandlerRegistry& registry);

}  // namespace djt::library
