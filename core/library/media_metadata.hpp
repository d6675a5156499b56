#pragma once
// The tags of one media file as the bridge carries them (`MediaMetadata`).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.hpp"
#include "platform/json.hpp"

namespace djt::library {

struct MediaMetadata {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> version;  // version, mix or remixer
  std::optional<std::string> genre;
  std::optional<std::int32_t> year;
  std::optional<double> bpm;  // may hold a non-finite value; written as null
  std::optional<std::string> musical_key;
  std::optional<std::string> comment;
  // "filename" (no tag recognised), "embedded:id3|vorbis|riff|mp4", or "" when tags were
  // not read at all (incremental scans).
  std::string metadata_source;

  bool operator==(const MediaMetadata&) const = default;
};

// Fields in bridge order: title, artist, album, version, genre, year, bpm, musicalKey,
// comment, metadataSource.
void to_json(Json& json, const MediaMetadata& metadata);

// Reads a record sent back by the interface: absent optional fields are null;
// `metadataSource` is required.
[[nodiscard]] Expected<MediaMetadata> media_metadata_from_json(const Json& json);

}  // namespace djt::library
