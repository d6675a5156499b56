#pragma once
// Reads the embedded tags of a media file from its first 256 KiB: ID3v2, FLAC Vorbis comments,
// RIFF LIST/INFO and common MP4 item atoms, mapped onto one `MediaMetadata`. Forgiving and
// never failing: whatever was recognised before a malformed structure is kept.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "library/media_metadata.hpp"

namespace djt::library {

// The only bytes ever examined: one read of at most this many from the start of the file.
inline constexpr std::size_t kTagReadBytes = 256 * 1024;

// One open, one read, one close. An unopenable or unreadable file gives all fields null and
// source "filename".
[[nodiscard]] MediaMetadata read_media_metadata(const std::filesystem::path& path);

// The parser behind read_media_metadata, over the bytes that one read returned (at most
// kTagReadBytes are examined).
[[nodiscard]] MediaMetadata parse_media_metadata(std::span<const std::uint8_t> bytes);

// Strips leading and trailing NULs, then leading and trailing Unicode white space (NULs inside
// stay); nothing when nothing remains. `text` must be valid UTF-8.
[[nodiscard]] std::optional<std::string> clean_tag(std::string_view text);

// Decodes an ID3v2 text payload that starts with its encoding byte (0 ISO-8859-1, 1 UTF-16
// with optional byte-order mark, 2 UTF-16BE, anything else UTF-8), then cleans it.
[[nodiscard]] std::optional<std::string> decode_text(std::span<const std::uint8_t> bytes);

// Applies one tag by name (ASCII case-insensitive): TIT2/INAM/TITLE → title, and so on. An
// empty text changes nothing; a year or tempo that does not parse clears that field.
void apply_named_tag(MediaMetadata& metadata, std::string_view name, std::string_view text);

}  // namespace djt::library
