#pragma once
// Release signatures in minisign's format: a detached signature over the BLAKE2b-512 digest
// of the archive (minisign's default, "prehashed"), plus a signature over the trusted comment,
// both Ed25519 by the community's release key.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace djt::update {

// The community's public release key: minisign's key id and the Ed25519 public key.
struct ReleaseKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

inline constexpr std::size_t largest_signature_file = 16 * 1024;

// A public key as minisign writes it: the base64 line alone ("RW..."), or the whole
// "minisign.pub" file with its untrusted comment.
[[nodiscard]] Expected<ReleaseKey> parse_release_key(std::string_view text);

// Checks a ".minisig" file against the key and the BLAKE2b-512 digest of the signed file;
// gives its trusted comment, signed with it ("dj-tarsel 0.2.34 linux-x86_64" for our releases).
// Legacy signatures (over the whole file, minisign -l) are refused: releases are hashed as
// they stream in and are never held in memory whole.
[[nodiscard]] Expected<std::string> verify_release_signature(const ReleaseKey& key, std::string_view signature_file,
                                                      const std::array<std::uint8_t, 64>& digest);

}  // namespace djt::update
