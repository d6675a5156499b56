#pragma once
// `p2p_read_media_metadata_batch`: the tags of up to 250 authorised media files, in the
// caller's order, each under the path text the caller sent.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

#include "library/media_metadata.hpp"
#include "library/path_policy.hpp"
#include "platform/commands.hpp"
#include "platform/expected.hpp"

namespace djt::library {

inline constexpr std::size_t kMetadataBatchLimit = 250;

struct MetadataBatchFile {
  std::string path;  // exactly as the caller sent it, not the canonical path
  MediaMetadata metadata;
};

void to_json(Json& json, const MetadataBatchFile& file);

// Files that are missing, not regular, unsupported or outside every authorised folder are
// left out silently; the only error is "invalid metadata batch" (empty or over the limit).
boost::asio::awaitable<Expected<std::vector<MetadataBatchFile>>> read_media_metadata_batch(
    boost::asio::thread_pool& blocking, const PathPolicy& policy, std::vector<std::string> paths);

void register_metadata_commands(HandlerRegistry& registry);

}  // namespace djt::library
