/*
 * Turns one Range header and a file size into the status, span and header text to send. The header
 * is trimmed, its unit checked and its first range split at the dash, then read as a suffix, open
 * or closed range. Text that cannot be read leads to the whole file, while a readable range
 * outside the file gives 416.
 */
#include "platform/byte_range.hpp"

#include <algorithm>
#include <charconv>

namespace djt {

namespace {

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  // The number must fill the whole text: a sign, an inner space or a value over 64 bits makes this
  // fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  const RangeAnswer whole{200, 0, size, {}};
  RangeAnswer ignored = whole;
  ignored.ignored = !header.empty();
  if (header.size() < 6 || header.substr(0, 6) != "bytes=") return ignored;
  const auto comma = header.find(',');
  auto spec = trim(header.substr(6, comma == std::string_view::npos ? std::string_view::npos : comma - 6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return ignored;
  const auto first_text = trim(spec.substr(0, dash));
  const auto last_text = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  RangeAnswer unsatisfiable{416, 0, 0, "bytes */" + std::to_string(size)};
  unsatisfiable.several = comma != std::string_view::npos;
  if (first_text.empty()) {  // suffix: the last N bytes
    std::uint64_t n = 0;
    if (!parse_u64(last_text, n)) return ignored;
    if (n == 0 || size == 0) return unsatisfiable;
    // With size 1000, a suffix of 100 starts at 900; one of 5000 is cut to 1000 and starts at 0.
    first = size - std::min(n, size);
    last = size - 1;
  } else {
    if (!parse_u64(first_text, first)) return ignored;
    if (last_text.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(last_text, last) || last < first) return ignored;
      last = std::min(last, size == 0 ? 0 : size - 1);
    }
    // This must come before the length is computed: for 1000-1005 of 1000 bytes, last was cut to
    // 999, and last - first would wrap.
    if (first >= size) return unsatisfiable;
  }
  RangeAnswer partial{206, first, last - first + 1,
                      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)};
  partial.several = comma != std::string_view::npos;
  return partial;
}

}  // namespace djt
