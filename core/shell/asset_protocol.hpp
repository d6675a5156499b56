#pragma once
// The pure half of local-file URLs: turning the URL's path into a file path, and HTTP byte
// ranges so that the media element can seek.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace djt::shell {

// "/home/dj/My%20Music/a.mp3" → "/home/dj/My Music/a.mp3". Each segment is decoded on its
// own; refused: a bad escape, an empty, "." or ".." segment, and a segment whose decoding
// holds a separator or a NUL (an encoded separator smuggling a path through one segment).
[[nodiscard]] Expected<std::filesystem::path> decode_asset_path(std::string_view url_path);

// The inverse: every segment percent-encoded as the page's convertFileSrc does.
[[nodiscard]] std::string encode_asset_path(const std::filesystem::path& path);

// What to send for a Range header over a file of `size` bytes.
struct RangeAnswer {
  int status;            // 200 whole file, 206 partial, 416 unsatisfiable
  std::uint64_t first;   // first byte sent
  std::uint64_t length;  // bytes sent
  std::string content_range;  // header value for 206 and 416, else empty
};

// `header` is the Range header's value, empty when absent. Only "bytes" ranges are
// understood; an unreadable header is ignored (whole file) and of several ranges the first
// is served.
[[nodiscard]] RangeAnswer answer_range(std::string_view header, std::uint64_t size);

// A media type for a file name, by extension; "application/octet-stream" otherwise.
[[nodiscard]] const char* media_type_for(const std::filesystem::path& path);

}  // namespace djt::shell
