#pragma once
// UTF-8 checks and lossy decoding for byte strings from outside (file names, tags), and
// Unicode white space.
#include <string>
#include <string_view>

namespace djt {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Valid UTF-8 with every maximal invalid subsequence replaced by one U+FFFD (the rule
// browsers and most UTF-8 libraries follow).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// Unicode White_Space, the set trimmed from tag texts.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point) noexcept;

// True when valid UTF-8 `text` holds nothing but Unicode white space (or nothing at all).
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// Decodes the code point of valid UTF-8 starting at `i` and advances `i` past it.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

}  // namespace djt
