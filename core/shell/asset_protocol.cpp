#include "shell/asset_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace djt::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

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
      if (i + 2 >= segment.size()) return refuse();
      const int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0) return refuse();
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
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

RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  const RangeAnswer whole{200, 0, size, {}};
  header = trim(header);
  if (header.size() < 6 || header.substr(0, 6) != "bytes=") return whole;
  auto spec = trim(header.substr(6, header.find(',') == std::string_view::npos ? std::string_view::npos
                                                                                : header.find(',') - 6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim(spec.substr(0, dash));
  const auto last_text = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  const RangeAnswer unsatisfiable{416, 0, 0, "bytes */" + std::to_string(size)};
  if (first_text.empty()) {  // suffix: the last N bytes
    std::uint64_t n = 0;
    if (!parse_u64(last_text, n)) return whole;
    if (n == 0 || size == 0) return unsatisfiable;
    first = size - std::min(n, size);
    last = size - 1;
  } else {
    if (!parse_u64(first_text, first)) return whole;
    if (last_text.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(last_text, last) || last < first) return whole;
      last = std::min(last, size == 0 ? 0 : size - 1);
    }
    if (first >= size) return unsatisfiable;
  }
  return {206, first, last - first + 1,
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)};
}

const char* media_type_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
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
