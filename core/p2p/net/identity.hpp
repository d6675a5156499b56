#pragma once
// Node identity: an Ed25519 key pair. The node id is the public key; its text form is 64
// lower-case hexadecimal characters (the `endpointId` of the bridge).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace djt::net {

// 32 raw bytes: the Ed25519 secret key exactly as "identity.key" stores it.
struct SecretKey {
  std::array<std::uint8_t, 32> bytes{};
};

// An Ed25519 public key naming a node.
struct NodeId {
  std::array<std::uint8_t, 32> bytes{};

  [[nodiscard]] std::string to_hex() const;
  // Accepts exactly 64 hexadecimal characters (either case).
  [[nodiscard]] static Expected<NodeId> parse(std::string_view hex);

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

using Signature = std::array<std::uint8_t, 64>;

// A fresh secret key from the operating system's random source.
[[nodiscard]] SecretKey generate_secret_key();
[[nodiscard]] NodeId public_key(const SecretKey& key);
[[nodiscard]] Signature sign(const SecretKey& key, std::span<const std::uint8_t> message);
[[nodiscard]] bool verify(const NodeId& signer, std::span<const std::uint8_t> message,
                          const Signature& signature);

}  // namespace djt::net

template <>
struct std::hash<djt::net::NodeId> {
  std::size_t operator()(const djt::net::NodeId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes[i];
    return h;
  }
};
