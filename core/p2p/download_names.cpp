/*
 * Vets the file name suggested for a download and joins it to a hash prefix to form the stored
 * name. The checks nest: downloaded_file_name calls safe_file_name, which calls valid_utf8 before
 * its own byte scan, so that scan only meets well-formed sequences.
 */
#include "p2p/download_names.hpp"

#include <filesystem>

#include "library/media_files.hpp"

namespace djt::p2p {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3. A stray continuation byte
    // such as 0x80 matches no case and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // Keeps the lead byte's payload bits; for length 3 the mask is 0x7f >> 3 = 0x0f.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

bool safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 240 || !valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/') return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  if (name == "." || name == "..") return false;
  return library::audio_file(std::filesystem::path(std::string(name)));
}

Expected<std::string> downloaded_file_name(std::string_view file_name, std::string_view hash_text) {
  if (!safe_file_name(file_name) || hash_text.size() < 12) return fail("invalid download identity");
  for (char c : hash_text)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return fail("invalid download identity");
  // At most 12 + 1 + 240 = 253 bytes, within the 255-byte name limit common on Linux.
  return std::string(hash_text.substr(0, 12)) + "-" + std::string(file_name);
}

}  // namespace djt::p2p
