/*
 * Wraps nettle's Ed25519 functions and the hexadecimal helpers in fixed-size array types, keeping
 * no state between calls.
 */
#include "p2p/net/identity.hpp"

#include <nettle/eddsa.h>

#include <algorithm>

#include "platform/bytes.hpp"

namespace djt::net {

std::string NodeId::to_hex() const { return hex_lower(bytes); }

Expected<NodeId> NodeId::parse(std::string_view hex) {
  // The length is checked before decoding, so a successful decode yields exactly the 32 bytes that
  // the copy below has room for.
  const auto decoded = hex.size() == 64 ? hex_decode(hex) : std::nullopt;
  if (!decoded) return fail("invalid node id");
  NodeId id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  return id;
}

SecretKey generate_secret_key() {
  SecretKey key;
  random_bytes(key.bytes);
  return key;
}

NodeId public_key(const SecretKey& key) {
  NodeId id;
  ed25519_sha512_public_key(id.bytes.data(), key.bytes.data());
  return id;
}

Signature sign(const SecretKey& key, std::span<const std::uint8_t> message) {
  // Ed25519 hashes the public key into the signature, so it is derived from this very secret: a
  // mismatched pair cannot be passed in.
  NodeId pub = public_key(key);
  Signature sig;
  ed25519_sha512_sign(pub.bytes.data(), key.bytes.data(), message.size(), message.data(),
                      sig.data());
  return sig;
}

bool verify(const NodeId& signer, std::span<const std::uint8_t> message,
            const Signature& signature) {
  return ed25519_sha512_verify(signer.bytes.data(), message.size(), message.data(),
                               signature.data()) == 1;
}

}  // namespace djt::net
