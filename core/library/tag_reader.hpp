#pragma once
// Reads the embedded tags of a media file, mostly from its first 256 KiB: ID3v2 (2.2 to 2.4),
// FLAC Vorbis comments, RIFF LIST/INFO and the ID3 chunk of WAV and AIFF, and the MP4 items
// of `moov/udta/meta/ilst`, mapped onto one `MediaMetadata`. Forgiving and never failing:
// whatever was recognised before a malformed structure is kept; sizes, counts and reads that
// the file controls are bounded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "library/media_metadata.hpp"

namespace djt::library {

// The only bytes ever examined: one read of at most this many from the start of the file.
inline constexpr std::size_t kTagReadBytes = 256 * 1024;

// One open, one read of the head, and for a file longer than the head a few bounded reads
// further on when its tag follows the audio (the ID3 chunk of AIFF and WAV, an MP4 `moov`
// after `mdat`). An unopenable or unreadable file gives all fields null and source "filename".
[[nodiscard]] MediaMetadata read_media_metadata(const std::filesystem::path& path);

// Reads up to into.size() bytes of the file at `offset`; returns how many (0 past the end or
// on failure).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> into)>;

// The parser behind read_media_metadata, over the bytes that the first read returned (at most
// kTagReadBytes are examined) and, when given, reads of the file further on.
[[nodiscard]] MediaMetadata parse_media_metadata(std::span<const std::uint8_t> head);
[[nodiscard]] MediaMetadata parse_media_metadata(std::span<const std::uint8_t> head, const ReadAt& further);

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
