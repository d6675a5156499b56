#include "p2p/net/identity.hpp"

#include <nettle/eddsa.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace djt::net {

std::string NodeId::to_hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Expected<NodeId> NodeId::parse(std::string_view hex) {
  if (hex.size() != 64) return fail("invalid node id");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  NodeId id;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid node id");
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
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
