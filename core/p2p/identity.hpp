#pragma once
// The node's identity kept on disk: 32 raw secret bytes in "identity.key" (0600). The key
// and node id types, and what they sign and verify, are the transport's (p2p/net/identity).
#include <filesystem>

#include "p2p/net/identity.hpp"
#include "platform/expected.hpp"

namespace djt::p2p {

using net::NodeId;
using net::SecretKey;

// Reads the key; a missing or unreadable file gets a fresh key written (0600); a file of
// any other length than 32 bytes is refused with "invalid local P2P identity" and kept.
// Blocking.
[[nodiscard]] Expected<SecretKey> load_secret_key(const std::filesystem::path& path);

// Whether 32 bytes encode a point of the Ed25519 curve, as a node id must.
[[nodiscard]] bool valid_node_id(const NodeId& id);

}  // namespace djt::p2p
