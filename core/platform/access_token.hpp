#pragma once
// Per-launch access tokens for the loopback servers: made from the system's randomness,
// compared without leaking where they differ.
#include <string>
#include <string_view>

namespace djt {

// 32 random bytes in lower-case hex.
[[nodiscard]] std::string random_access_token();

// Equality whose time depends only on the lengths, not on where the texts differ.
[[nodiscard]] bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace djt
