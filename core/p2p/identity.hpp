#pragma once
// The node's persistent Ed25519 identity: 32 raw secret bytes in "identity.key" (0600).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/expected.hpp"

namespace djt::p2p {

using SecretKey = std::array<std::uint8_t, 32>;
using NodeId = std::array<std::uint8_t, 32>;  // the Ed25519 public key

// Reads the key; a missing or unreadable file gets a fresh key written (0600); a file of
// any other length than 32 bytes is refused with "invalid local P2P identity" and kept.
// Blocking.
[[nodiscard]] Expected<SecretKey> load_secret_key(const std::filesystem::path& path);

[[nodiscard]] NodeId public_key(const SecretKey& secret);
// Whether 32 bytes encode a point of the Ed25519 curve, as a node id must.
[[nodiscard]] bool valid_node_id(const NodeId& id);

}  // namespace djt::p2p
