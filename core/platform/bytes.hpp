#pragma once
// Byte helpers every part shares: hexadecimal text, the system's random source and a
// comparison whose time does not depend on where two secrets differ.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace djt {

// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_lower(std::string_view bytes);

// The value of one hex digit of either case, or -1 for any other character.
[[nodiscard]] int hex_digit_value(char c);

// Either case; nullopt for an odd length or a character that is not a hex digit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Fills `out` from getrandom(2), retrying on interruption. Throws std::system_error when the
// system cannot give randomness: nothing secret may be made without it.
void random_bytes(std::span<std::uint8_t> out);
[[nodiscard]] std::string random_bytes(std::size_t count);
// `count` random bytes as lower-case hex: per-launch tokens, nonces, temporary names.
[[nodiscard]] std::string random_hex(std::size_t count);

// Equal length and bytes; the time depends on the length only.
[[nodiscard]] bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace djt
