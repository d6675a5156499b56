/*
 * Translates between the path part of a URL and a file path, and picks a media type from the
 * extension. It works on text alone and does not touch the disk, so a path that decodes well may
 * still be missing or outside the scope; opening the file settles that. Decoding refuses what it
 * does not accept, while encoding escapes each byte that is not on its plain list.
 */
#include "shell/asset_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "platform/bytes.hpp"

namespace djt::shell {

Expected<std::filesystem::path> decode_asset_path(std::string_view url_path) {
  auto refuse = [&] { return fail("forbidden path: " + std::string(url_path)); };
  if (url_path.empty() || url_path.front() != '/') return refuse();
  std::string out;
  std::string_view rest = url_path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] != '%') {
        decoded += segment[i];
        continue;
      }
      // Both digits must lie inside the segment: "%4" has size 2 and is refused at i = 0, while
      // "%41" gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= segment.size()) return refuse();
      const int hi = hex_digit_value(segment[i + 1]), lo = hex_digit_value(segment[i + 2]);
      if (hi < 0 || lo < 0) return refuse();
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so "%2E%2E" is caught as ".." and "a%2Fb" as holding a separator. A
    // trailing slash leaves an empty last segment and is refused too. The explicit length 2 keeps
    // the NUL in the search set.
    if (decoded.empty() || decoded == "." || decoded == ".." ||
        decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return refuse();
    out += '/';
    out += decoded;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::filesystem::path(out);
}

std::string encode_asset_path(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& part : path.relative_path()) {
    out += '/';
    // Unsigned matters: std::isalnum is undefined for most negative values, and `c >> 4` must stay
    // within 0 to 15 to index `hex`. A space (0x20) becomes "%20".
    for (unsigned char c : part.native()) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
          c == '(' || c == ')')
        out += static_cast<char>(c);
      else
        out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
  }
  return out.empty() ? "/" : out;
}

const char* media_type_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The table's keys are lowercase, so "A.MP3" must be lowered to match ".mp3".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<const char*, const char*> types[] = {
      {".mp3", "audio/mpeg"},   {".m4a", "audio/mp4"},    {".aac", "audio/aac"},   {".wav", "audio/wav"},
      {".aif", "audio/aiff"},   {".aiff", "audio/aiff"},  {".flac", "audio/flac"}, {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},    {".opus", "audio/ogg"},   {".weba", "audio/webm"}, {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},    {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
      {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},  {".png", "image/png"},   {".webp", "image/webp"},
      {".gif", "image/gif"},
  };
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace djt::shell
