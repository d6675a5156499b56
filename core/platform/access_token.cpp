/*
 * Makes a 64-character hex token from 32 system random bytes, and compares two texts without
 * stopping at the first difference.
 */
#include "platform/access_token.hpp"

#include <sys/random.h>

namespace djt {

std::string random_access_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // One call may deliver fewer bytes than asked, so the next continues at the offset reached.
    const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) token += hex[b >> 4], token += hex[b & 15];
  return token;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR keeps each difference found; an early exit would reveal its position.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace djt
