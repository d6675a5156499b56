#pragma once
// Whole-file hashes, streamed through one 1 MiB buffer. Blocking: run on the blocking pool.
#include <filesystem>
#include <string>

#include "platform/expected.hpp"

namespace djt::p2p {

inline constexpr std::size_t kHashBufferLen = 1 << 20;

// BLAKE3 as 52-character base32 text, or the system's error text.
[[nodiscard]] Expected<std::string> blake3_file(const std::filesystem::path& path);
// SHA-256 as 64 lower-case hex characters, or the system's error text.
[[nodiscard]] Expected<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace djt::p2p
