/*
 * Converts bytes to and from hex text, draws random bytes from the system and compares texts in
 * time that does not depend on where they differ. The string forms are thin layers over the span
 * forms, so the digit order and the handling of a failed draw are each decided in one place.
 */
#include "platform/bytes.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace djt {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "9f" gives 9 << 4 | 15, which is 159.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A call may fill only part of the buffer, so the loop goes on from the bytes already written.
    done += static_cast<std::size_t>(n);
  }
}

std::string random_bytes(std::size_t count) {
  // The string gets its full size first, because the span overload fills existing storage and does
  // not grow it.
  std::string out(count, '\0');
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

// The count is in bytes, so the text is twice as long: 16 gives 32 characters.
std::string random_hex(std::size_t count) { return hex_lower(random_bytes(count)); }

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace djt
