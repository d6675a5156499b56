#pragma once
// The pure half of local-file URLs: turning the URL's path into a file path and back, and
// media types. Byte ranges (so that the media element can seek) are platform/byte_range.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/byte_range.hpp"
#include "platform/expected.hpp"

namespace djt::shell {

// "/home/dj/My%20Music/a.mp3" → "/home/dj/My Music/a.mp3". Each segment is decoded on its
// own; refused: a bad escape, an empty, "." or ".." segment, and a segment whose decoding
// holds a separator or a NUL (an encoded separator smuggling a path through one segment).
[[nodiscard]] Expected<std::filesystem::path> decode_asset_path(std::string_view url_path);

// The inverse: every segment percent-encoded as the page's convertFileSrc does.
[[nodiscard]] std::string encode_asset_path(const std::filesystem::path& path);

// A media type for a file name, by extension; "application/octet-stream" otherwise.
[[nodiscard]] const char* media_type_for(const std::filesystem::path& path);

}  // namespace djt::shell
