/*
 * Validates, repairs, encodes and decodes UTF-8 by hand, byte by byte. The checker and the lossy
 * copy walk their input through one sequence test, so they agree on what is valid; it reports
 * either a length to accept or a number of bytes to skip, so the walk cannot stall.
 * next_code_point does no such check and relies on text already known to be valid, as does
 * is_blank, which is built on it.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace djt {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `consumed` set to the bytes that
// form the maximal invalid subsequence there.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) noexcept {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid case.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // Below A0 the value would fit in two bytes.
    if (b == 0xE0) lo = 0xA0;
    // ED A0 and up would encode the surrogates, from U+D800.
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;
    // F4 90 would already be U+110000, past the last code point.
    if (b == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < length; ++k) {
    if (i + k >= s.size()) break;
    const auto c = static_cast<std::uint8_t>(s[i + k]);
    const auto min = k == 1 ? lo : std::uint8_t{0x80};
    const auto max = k == 1 ? hi : std::uint8_t{0xBF};
    if (c < min || c > max) break;
  }
  if (k == length) return length;
  // Stops before the offending byte: in E2 82 41 k is 2, and 41 is then read afresh as a letter.
  consumed = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    const auto length = valid_sequence(bytes, i, consumed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    const auto length = valid_sequence(bytes, i, consumed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // Keeps a sequence cut off at the end from reading past it.
  if (i + length > s.size()) length = s.size() - i;
  char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  i += length;
  return cp;
}

bool is_blank(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_unicode_whitespace(next_code_point(text, i))) return false;
  }
  return true;
}

}  // namespace djt
