#pragma once
// Text forms of hashes and keys: RFC 4648 base32 (lower case, unpadded) (hex is platform/bytes.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/blake3_tree.hpp"
#include "platform/bytes.hpp"

namespace djt::p2p {

[[nodiscard]] std::string base32_lower(std::span<const std::uint8_t> bytes);
// Strict: lower-case alphabet only, no padding, the unused tail bits zero.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> parse_base32_lower(std::string_view text);

// 52 characters.
[[nodiscard]] inline std::string hash_text(const Cv& hash) { return base32_lower(hash); }

}  // namespace djt::p2p
